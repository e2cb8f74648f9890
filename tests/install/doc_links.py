#!/usr/bin/env python3
"""Follows every relative link of the Markdown documents under a folder.

    doc_links.py FOLDER

Prints each link whose target is not in the folder's tree (an installed
share/doc/kvo, an unpacked package, the Windows zip's doc/) and exits 1 if
there is one. Links inside code blocks, to web addresses and to anchors of
the same page are not followed; a link's own anchor is dropped.
"""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.S | re.M)


def broken_links(folder):
    root = folder.resolve()
    for page in sorted(root.rglob("*.md")):
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for match in LINK.finditer(text):
            target = match.group(1)
            if re.match(r"[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue
            path = (page.parent / target.split("#", 1)[0]).resolve()
            if not path.exists() or root not in (path, *path.parents):
                yield f"{page.relative_to(root)}: {target}"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: doc_links.py FOLDER")
    folder = pathlib.Path(sys.argv[1])
    pages = list(folder.rglob("*.md"))
    if not pages:
        sys.exit(f"doc_links.py: no document under {folder}")
    broken = list(broken_links(folder))
    for line in broken:
        print(f"broken link: {line}")
    print(f"doc_links.py: {len(pages)} documents, {len(broken)} broken links")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
