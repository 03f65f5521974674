#!/usr/bin/env python3
"""Builds name_corpus.tsv (python3 make_name_corpus.py name_corpus.tsv): file and folder names as people write them, in the
languages whose archives come without a UTF-8 flag, from the translated strings of Debian's
message catalogs (/usr/share/locale/<lang>/LC_MESSAGES/*.mo of the packages installed here).

Each line: language, code page (Python's codec name, which follows the Windows tables), the
name in UTF-8, and the name's bytes in that code page as hex. Run again only to remake the file;
the tests read the file, not the catalogs."""
import gettext, glob, random, re, sys

LANGS = [  # language, catalog folder, code page the systems of that language write
    ("zh_CN", "zh_CN", "gbk"),
    ("zh_TW", "zh_TW", "cp950"),
    ("ja", "ja", "cp932"),
    ("ko", "ko", "cp949"),
    ("ru", "ru", "cp866"),
    ("ru-1251", "ru", "cp1251"),
    ("fr-437", "fr", "cp437"),     # Windows in the United States; no detector knows 437
    ("ja-utf8", "ja", "utf-8"),    # Info-ZIP on Linux and macOS: UTF-8 without the flag
]
DOMAINS = ["coreutils", "glib20", "gtk20-properties", "libc", "gnupg2", "apt", "bash", "tar", "grep", "sed", "findutils", "diffutils", "git", "gettext-tools"]
PER_LANG = 100
BAD = re.compile(r'[\x00-\x1f/\\:*?"<>|%&]|\$|\{|\}')
SPEC = re.compile(r'%[-+ #0-9.*lhzjtL]*[a-zA-Z]|%\d+\$[a-z]|\\n|\\t')
CJK_PUNCT = re.compile(r'[，。、；：？！「」『』（）《》〈〉【】“”‘’…—·\s,.;!()\[\]\'`]+')

def native(s, lang):
    if lang.startswith("fr"):
        return sum(1 for c in s if "\u00c0" <= c <= "\u017f")
    if lang.startswith("ru"):
        return sum(1 for c in s if "\u0400" <= c <= "\u04ff")
    return sum(1 for c in s if ord(c) > 0x2e80)

def phrases(lang, folder, codec):
    out = []
    for d in DOMAINS:
        for f in sorted(glob.glob(f"/usr/share/locale/{folder}/LC_MESSAGES/{d}.mo")):
            t = gettext.GNUTranslations(open(f, "rb"))
            for k in sorted(t._catalog, key=str):
                v = t._catalog[k]
                if not isinstance(v, str):
                    continue
                v = SPEC.sub(" ", v.split("\n")[0])
                if lang.startswith("ru") or lang.startswith("fr"):
                    words = [w for w in re.split(r"[\s,.;:!?()\[\]\"'«»]+", BAD.sub(" ", v)) if w]
                    seg = " ".join(words[:random.Random(v).randint(1, 4)])
                else:
                    parts = [p for p in CJK_PUNCT.split(BAD.sub(" ", v)) if native(p, lang) >= 2]
                    if not parts:
                        continue
                    seg = parts[0][:12]
                seg = seg.strip()
                if native(seg, lang) < (1 if lang.startswith("fr") else 2) or len(seg) > 40:
                    continue
                try:
                    seg.encode(codec)
                except UnicodeEncodeError:
                    continue
                out.append(seg)
    return sorted(set(out))

TEMPLATES = [
    "{p}.txt", "{p}.docx", "{p}.xlsx", "{p}.pdf", "{d} {p}.doc", "{p}_v{n}.pptx", "{p} ({n}).jpg",
    "{p}/{q}.txt", "{p}/", "{y}/{p}.xls", "IMG_{n4} {p}.jpg", "{n}. {p}.mp3", "{p}-{d}.zip",
    "{p} {q}.pdf", "{p}", "src/{p}.c", "{p}_final.docx", "{d}_{p}.csv", "{p}/{q}/{n}.png", "{p}.bak",
]

def main(dest):
    lines = []
    for lang, folder, codec in LANGS:
        pool = phrases(lang, folder, codec)
        rnd = random.Random("parvela-" + lang)
        rnd.shuffle(pool)
        names = set()
        k = 0
        while len(names) < PER_LANG and k + 1 < len(pool):
            p, q = pool[k], pool[k + 1]
            k += 2
            t = rnd.choice(TEMPLATES)
            name = t.format(p=p, q=q, n=rnd.randint(1, 30), n4=rnd.randint(1000, 9999),
                            y=rnd.randint(2009, 2025),
                            d="%04d-%02d-%02d" % (rnd.randint(2009, 2025), rnd.randint(1, 12), rnd.randint(1, 28)))
            if name in names:
                continue
            names.add(name)
            lines.append("%s\t%s\t%s\t%s" % (lang, codec, name, name.encode(codec).hex()))
    with open(dest, "w", encoding="utf-8") as f:
        f.write("# language\tcode page\tname\tbytes (hex); made by tests/engine/data/make_name_corpus.py\n")
        f.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main(sys.argv[1])
