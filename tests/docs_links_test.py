#!/usr/bin/env python3
"""Every relative link of the README and of docs/*.md leads somewhere: the file or folder exists,
and an #anchor names a heading of the page it points into (as GitHub makes anchors: lower case,
punctuation dropped, blanks as hyphens, a repeated heading numbered -1, -2 ...). Links in code
(fenced blocks and `spans`) are no links; web addresses are not followed.

Usage: docs_links_test.py SOURCE-DIR
"""
import glob
import os
import re
import sys
import tempfile

FENCE = re.compile(r"^```.*?^```[ \t]*$", re.M | re.S)
CODE_SPAN = re.compile(r"(`+).+?\1", re.S)
COMMENT = re.compile(r"<!--.*?-->", re.S)
# [text](target) and ![alt](target); the text may hold one level of brackets or code.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)


def prose(text):
    """The text without what is shown as code or hidden."""
    text = FENCE.sub("", text)
    text = COMMENT.sub("", text)
    return CODE_SPAN.sub("", text)


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link shows its text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path) as f:
        text = FENCE.sub("", f.read())
    seen = {}
    found = set()
    for heading in HEADING.findall(text):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def broken_links(page, source):
    with open(page) as f:
        text = prose(f.read())
    broken = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue  # a web address or mailto:
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not resolved.startswith(source + os.sep) and resolved != source:
            broken.append(f"{target}: outside the source tree")
        elif not os.path.exists(resolved):
            broken.append(f"{target}: no such file")
        elif anchor and not resolved.endswith(".md"):
            broken.append(f"{target}: an anchor into a file that is not a page")
        elif anchor and anchor not in anchors(resolved):
            broken.append(f"{target}: no heading makes #{anchor} in {os.path.relpath(resolved, source)}")
    return broken


# The checker itself on a small tree: each link and what it must say of it (None: fine).
FIXTURE_PAGE = """# A page

## Two words: and `code`

## Two words: and `code`

See [a](other.md), [b](other.md#the-heading), [c](#two-words-and-code-1), [d](folder/),
[e](https://example.org/x.md), ![f](missing.png), [g](other.md#nothing), [h](#nowhere),
[i](../../outside.md) and `[j](missing.md)`.

```sh
echo "[k](missing.md)"
```
"""
FIXTURE_EXPECTED = ["missing.png: no such file", "other.md#nothing: no heading makes #nothing",
                    "#nowhere: no heading makes #nowhere", "../../outside.md: outside the source"]


def checker_finds_what_it_must():
    with tempfile.TemporaryDirectory() as tree:
        os.mkdir(os.path.join(tree, "folder"))
        with open(os.path.join(tree, "other.md"), "w") as f:
            f.write("# The heading\n")
        with open(os.path.join(tree, "page.md"), "w") as f:
            f.write(FIXTURE_PAGE)
        found = broken_links(os.path.join(tree, "page.md"), tree)
    ok = len(found) == len(FIXTURE_EXPECTED) and all(
        any(problem.startswith(expected) for problem in found) for expected in FIXTURE_EXPECTED)
    if not ok:
        print(f"FAIL: the checker found {found} in its fixture, not {FIXTURE_EXPECTED}",
              file=sys.stderr)
    return ok


def main():
    source = os.path.abspath(sys.argv[1])
    if not checker_finds_what_it_must():
        sys.exit(1)
    pages = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs",
                                                                               "*.md")))
    failed = False
    for page in pages:
        for problem in broken_links(page, source):
            print(f"FAIL: {os.path.relpath(page, source)}: {problem}", file=sys.stderr)
            failed = True
    print(f"{len(pages)} pages checked")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
