"""The hall guide, in Russian (docs/guide.ru.md) and its English twin (docs/guide.md): every picture
and relative link resolves, each guide shows its own language's pictures, and the twins keep the
same sections and pictures in the same order. A renamed picture, a section added to one guide
only, or a heading whose anchor changed is caught here instead of by a secretary."""

import os
import re

import pytest

REPO = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCS = os.path.join(REPO, "docs")
GUIDES = {"ru": os.path.join(DOCS, "guide.ru.md"), "en": os.path.join(DOCS, "guide.md")}
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

LINK = re.compile(r"(!?)\[([^\]]*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose(text):
    """The lines that a renderer reads as text: without fenced or indented code and inline code."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            out.append("")
            continue
        out.append(re.sub(r"`[^`]*`", "", line))
    return out


def slug(heading):
    """The anchor a heading gets on the repository's web view: lower case, punctuation dropped
    (letters of any script, digits, hyphens and underscores kept), spaces become hyphens."""
    h = re.sub(r"[*`]", "", heading).lower()
    h = "".join(c for c in h if c.isalnum() or c in " -_")
    return h.replace(" ", "-")


def headings(path):
    with open(path, encoding="utf-8") as f:
        lines = prose(f.read())
    found = []
    for line in lines:
        m = HEADING.match(line)
        if m:
            found.append((len(m.group(1)), m.group(2)))
    return found


def anchors(path):
    seen, out = {}, set()
    for _, text in headings(path):
        s = slug(text)
        n = seen.get(s, 0)
        seen[s] = n + 1
        out.add(s if n == 0 else f"{s}-{n}")
    return out


def links(path):
    """(is_image, target) of every link in the file's prose, in order."""
    with open(path, encoding="utf-8") as f:
        lines = prose(f.read())
    return [(m.group(1) == "!", m.group(3)) for line in lines for m in LINK.finditer(line)]


def faults(path):
    """Every image or relative link of a Markdown file that does not resolve, as readable lines."""
    out = []
    base = os.path.dirname(path)
    for image, target in links(path):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue  # an outside address: not checked here
        where, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(base, where)) if where else path
        if not os.path.exists(dest):
            out.append(f"{target}: no such file")
            continue
        if image:
            with open(dest, "rb") as f:
                if f.read(8) != PNG_MAGIC:
                    out.append(f"{target}: not a PNG picture")
        if anchor and dest.endswith(".md") and anchor not in anchors(dest):
            out.append(f"{target}: no heading with the anchor #{anchor}")
    return out


@pytest.mark.parametrize("lang", ["ru", "en"])
def test_every_picture_and_link_of_the_guide_resolves(lang):
    path = GUIDES[lang]
    assert os.path.exists(path)
    assert faults(path) == []
    pictures = [t for image, t in links(path) if image]
    assert len(pictures) >= 10, pictures
    # Each guide shows the pictures taken in its own language.
    assert [p for p in pictures if not p.startswith(f"guide/{lang}/")] == []


def test_the_twins_keep_the_same_sections_and_pictures_in_the_same_order():
    ru, en = headings(GUIDES["ru"]), headings(GUIDES["en"])
    assert [level for level, _ in ru] == [level for level, _ in en]
    # Numbered sections carry the same numbers.
    num = lambda hs: [re.match(r"\d*", t).group() for _, t in hs]
    assert num(ru) == num(en)
    pics = lambda lang: [os.path.basename(t) for image, t in links(GUIDES[lang]) if image]
    assert pics("ru") == pics("en")


def test_each_guide_points_to_the_other_at_the_top_and_the_readme_to_both():
    for lang, other in (("ru", "guide.md"), ("en", "guide.ru.md")):
        with open(GUIDES[lang], encoding="utf-8") as f:
            top = "\n".join(f.read().split("\n")[:5])
        assert f"]({other})" in top, lang
    readme = [t for _, t in links(os.path.join(REPO, "README.md"))]
    assert "docs/guide.ru.md" in readme and "docs/guide.md" in readme
    assert faults(os.path.join(REPO, "README.md")) == []


def test_the_two_picture_sets_match_and_every_picture_is_shown():
    sets = {lang: sorted(f for f in os.listdir(os.path.join(DOCS, "guide", lang)) if f.endswith(".png"))
            for lang in GUIDES}
    assert sets["ru"] == sets["en"]
    for lang, path in GUIDES.items():
        shown = {os.path.basename(t) for image, t in links(path) if image}
        assert sorted(shown) == sets[lang], lang


def test_the_check_itself_finds_a_broken_picture_link_and_anchor(tmp_path):
    (tmp_path / "pics").mkdir()
    (tmp_path / "pics" / "a.png").write_bytes(PNG_MAGIC + b"\0" * 16)
    (tmp_path / "pics" / "fake.png").write_text("version https://git-lfs.github.com/spec/v1\n")
    (tmp_path / "other.md").write_text("# Другой раздел: шаг 2\n\n## Second, part (b)\n", encoding="utf-8")
    doc = tmp_path / "doc.md"
    doc.write_text("\n".join([
        "# Заголовок",
        "![ok](pics/a.png) ![gone](pics/b.png) ![pointer](pics/fake.png)",
        "[ok](other.md#другой-раздел-шаг-2) [ok](other.md#second-part-b) [ok](#заголовок)",
        "[bad](other.md#second-part) [bad](#нет-такого) [gone](missing.md) [out](https://example.org/x)",
        "`[in code](nowhere.md)`",
        "",
        "    ![indented code](nowhere.png)",
    ]), encoding="utf-8")
    assert faults(str(doc)) == [
        "pics/b.png: no such file",
        "pics/fake.png: not a PNG picture",
        "other.md#second-part: no heading with the anchor #second-part",
        "#нет-такого: no heading with the anchor #нет-такого",
        "missing.md: no such file",
    ]
