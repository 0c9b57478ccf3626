"""What every command does with its command line: -h or --help prints the usage on standard
output and exits 0; a usage error prints what is wrong and the usage on standard error and exits
64 (sysexits' EX_USAGE), a status that no verdict of any command uses; an operating-system error
(a folder missing or not writable, a directory in the way, a full disk) is one line naming the
path and the reason, with status 74 (sysexits' EX_IOERR), never a traceback."""
import argparse
import sys

USAGE_ERROR = 64
OS_ERROR = 74
# The lines a refusal said, in order: the job summary gives its first as the ending's reason.
said = []


def tell(line):
    """Says LINE on standard error, as the reason of the command's ending."""
    print(line, file=sys.stderr)
    said.append(line)


class Parser(argparse.ArgumentParser):
    """An argument parser whose help is the command's docstring, whose usage is the docstring's
    second paragraph, and whose usage errors exit 64."""

    def __init__(self, doc, prog=None):
        super().__init__(prog=prog)
        self.doc = doc.strip("\n") + "\n"
        self.usage_paragraph = doc.split("\n\n")[1].strip("\n") + "\n"

    def format_help(self):
        return self.doc

    def format_usage(self):
        return "usage:\n" + self.usage_paragraph

    def error(self, message):
        """What is wrong, then the usage."""
        tell(f"{self.prog}: {message}")
        self.print_usage(sys.stderr)
        self.exit(USAGE_ERROR)


def run(main, prog):
    """Runs main; an operating-system error ends the command with one line and status 74, an
    interruption with one line and 130."""
    try:
        main()
    except OSError as error:
        where = error.filename if error.filename is not None else ""
        reason = error.strerror or str(error)
        tell(f"{prog}: {where}{': ' if where else ''}{reason}")
        sys.exit(OS_ERROR)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        sys.exit(130)


def fail(line):
    """Ends the command with one line and status 1."""
    tell(line)
    sys.exit(1)


def fail_os(line):
    """Ends the command with one line on an operating-system error, and status 74."""
    tell(line)
    sys.exit(OS_ERROR)
