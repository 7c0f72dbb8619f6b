#!/usr/bin/env python3
"""Runs gi-docgen, then drops the namespace page's Website and Source rows.

The project records no website or public repository, and the basic theme
shows both rows whether or not they are set: left in, they are two links to
nowhere.

    reference.py GI_DOCGEN OUTPUT_DIR GI_DOCGEN_ARGUMENT...
"""

import pathlib
import re
import subprocess
import sys


def main() -> int:
    gidocgen, output_dir, *arguments = sys.argv[1:]
    status = subprocess.call([gidocgen, "generate", "--output-dir=" + output_dir, *arguments])
    if status != 0:
        return status
    index = pathlib.Path(output_dir) / "index.html"
    page = index.read_text(encoding="utf-8")
    empty_row = re.compile(
        r'\s*<tr><td><em>(Website|Source)</em></td><td><a href="" class="external"></a></td></tr>')
    trimmed, count = empty_row.subn("", page)
    if count != 2:
        print(f"reference.py: {index} has {count} empty Website and Source rows, not 2", file=sys.stderr)
        return 1
    index.write_text(trimmed, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
