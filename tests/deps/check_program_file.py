#!/usr/bin/env python3
"""What a program file loads, read from the file itself.

    check_program_file.py elf PROGRAM LIBRARY...
        the Linux program needs exactly these shared libraries (readelf's NEEDED entries)
    check_program_file.py pe OBJDUMP PROGRAM FORMAT DLL...
        the Windows program is a console program of FORMAT (pei-x86-64 or pei-i386) that imports
        only these DLLs (OBJDUMP: the target's objdump)
"""
import subprocess
import sys


def output_of(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_elf(program, libraries):
    needed = sorted(line.split("[")[1].rstrip("]") for line in
                    output_of(["readelf", "-d", program]).splitlines() if "(NEEDED)" in line)
    problems = [] if needed == sorted(libraries) else [f"needs {needed}, expected {sorted(libraries)}"]
    return problems, f"needs only {' '.join(needed)}"


def check_pe(objdump, program, file_format, dlls):
    headers = output_of([objdump, "-p", program])
    imported = sorted(line.split(":", 1)[1].strip() for line in headers.splitlines()
                      if line.strip().startswith("DLL Name:"))
    problems = []
    if f"file format {file_format}" not in headers:
        problems.append(f"is not {file_format}")
    if not any(line.split()[:2] == ["Subsystem", "00000003"] for line in headers.splitlines()):
        problems.append("is not a console program (subsystem 3, Windows CUI)")
    unexpected = sorted(set(imported) - set(dlls))
    if unexpected:
        problems.append(f"imports {unexpected}, beyond the system DLLs {sorted(dlls)}")
    return problems, f"a {file_format} console program importing only {' '.join(imported)}"


def main():
    kind, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 2 else (None, [])
    if kind == "elf" and len(arguments) >= 2:
        program = arguments[0]
        problems, verdict = check_elf(program, arguments[1:])
    elif kind == "pe" and len(arguments) >= 4:
        program = arguments[1]
        problems, verdict = check_pe(arguments[0], program, arguments[2], arguments[3:])
    else:
        sys.exit(__doc__)
    for problem in problems:
        print(f"FAIL: {program} {problem}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{program}: {verdict}")


if __name__ == "__main__":
    main()
