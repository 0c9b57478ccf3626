"""What a program file loads, read from the file itself. CTest picks one test per program file:
test_elf (the Linux program needs exactly the --library entries, as readelf's NEEDED entries) or
test_pe (the Windows program is a console program of --pe-format that imports only the --library
DLLs, read with the target's --objdump)."""
import subprocess


def output_of(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def test_elf(facts):
    needed = sorted(line.split("[")[1].rstrip("]") for line in
                    output_of(["readelf", "-d", facts.program]).splitlines()
                    if "(NEEDED)" in line)
    assert needed == sorted(facts.library)


def test_pe(facts):
    headers = output_of([facts.objdump, "-p", facts.program])
    lines = headers.splitlines()
    assert f"file format {facts.pe_format}" in headers
    assert any(line.split()[:2] == ["Subsystem", "00000003"] for line in lines), \
        "not a console program (subsystem 3, Windows CUI)"
    imported = {line.split(":", 1)[1].strip() for line in lines
                if line.strip().startswith("DLL Name:")}
    assert imported <= set(facts.library), "imports beyond the system DLLs"
