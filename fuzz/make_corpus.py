#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz programs into fuzz/corpus/<target>/.

The corpora are committed; rerun this after changing it. Inputs that a fuzz run found and that
became regression cases (crash-*, named after the finding) live beside the generated ones and are
kept by this script.
"""
import gzip
import hashlib
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    # The store's content hash has 32 lower-case hexadecimal digits.
    return hashlib.md5(text.encode()).hexdigest()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- records: first byte 0 Files, 1 Index, 2 Shard, 3 Seed --------------------------------
FILES = '{"build":"b1","files":{"index.html":["%s",12],"js/app.js":["%s",3]}}' % (h("a"), h("b"))
SHARDS = ",".join('"%s"' % (h(str(i)) if i % 7 == 0 else "") for i in range(256))
records = {
    "files-valid": "\0" + FILES,
    "files-empty": '\0{"build":"","files":{}}',
    "files-extra-keys": '\0{"x":[1,{"y":null}],"build":"b","files":{"a":["h",0]},"z":true}',
    "files-max-size": '\0{"build":"b","files":{"a":["h",18446744073709551615]}}',
    "files-too-big": '\0{"build":"b","files":{"a":["h",18446744073709551616]}}',
    "files-negative": '\0{"build":"b","files":{"a":["h",-1]}}',
    "files-fraction": '\0{"build":"b","files":{"a":["h",1.0]}}',
    "files-three": '\0{"build":"b","files":{"a":["h",1,2]}}',
    "files-duplicate": '\0{"build":"b","build":"c","files":{}}',
    "files-dup-path": '\0{"build":"b","files":{"a":["h",1],"a":["g",2]}}',
    "files-escapes": '\0{"build":"\\u00fc\\ud83d\\ude00\\n","files":{"\\u0000/x":["h",1]}}',
    "files-lone-surrogate": '\0{"build":"\\ud800","files":{}}',
    "files-bad-utf8": b'\0{"build":"\xff","files":{}}',
    "files-trailing": '\0{"build":"b","files":{}} x',
    "index-valid": '\1{"format":1,"stamp":"k3x9","shards":[%s]}' % SHARDS,
    "index-short": '\1{"format":1,"stamp":"k3x9","shards":["a",""]}',
    "index-format-max": '\1{"format":4294967295,"stamp":"","shards":[]}',
    "index-format-over": '\1{"format":4294967296,"stamp":"","shards":[]}',
    "index-missing": '\1{"format":1,"shards":[]}',
    "shard-valid": '\2{"files":{"img/a.png":["%s",10],"sfx/b.ogg":["%s",0]}}' % (h("x"), h("y")),
    "shard-empty": '\2{"files":{}}',
    "shard-nested-unknown": '\2{"u":[[[[{"a":[[]]}]]]],"files":{}}',
    "seed-valid": '\3{"stamp":"k3x9","client":%s,"files":{"img/hero.png":"%s"},'
    '"prefetch":["img/hero.png","sfx/click.ogg"]}' % (FILES, h("hero")),
    "seed-nulls": '\3{"stamp":null,"client":null}',
    "seed-empty": "\3{}",
    "seed-dup": '\3{"stamp":"a","stamp":"b"}',
    "seed-wrong-type": '\3{"files":{"a":1}}',
}
for name, text in records.items():
    write("records", name, text)

# ---- config: first byte chooses the origin, the rest is the build's config.json ------------
configs = {
    "object": '{"gatewayUrl":"wss://x/ws","theme":{"b":1,"a":[true,null]},"n":-0.0}',
    "empty-object": "{}",
    "array": "[1,2,{\"z\":1,\"a\":2}]",
    "string": '"text"',
    "number-huge": "1e400",
    "not-json": "{not json",
    "unicode": '{"name":"\\u00fc\\ud83d\\ude00","desktop":1,"serverName":null}',
    "deep": "[" * 200 + "]" * 200,
}
for i, (name, text) in enumerate(configs.items()):
    write("config", name, chr(i % 3) + text)
write("config", "absent", "\0")

# ---- routing: METHOD \n TARGET \n BODY ------------------------------------------------------
routes = {
    "page": "GET\n/\n",
    "index": "HEAD\n/index.html\n",
    "query": "GET\n/?x=1&y=%2F\n",
    "config": "GET\n/config.json\n",
    "file": "GET\n/js/app.js\n",
    "immutable": "HEAD\n/assets/logo.png\n",
    "encoded-name": "GET\n/img/a%20b%25.svg\n",
    "utf8-name": "GET\n/fonts/%C3%BC.woff2\n",
    "dotless": "GET\n/play/level/3\n",
    "extensionless-file": "GET\n/data\n",
    "html": "GET\n/help/about.html\n",
    "missing-file": "GET\n/missing.css\n",
    "asset-current": "GET\n/assets/v1/img/hero.png\n",
    "asset-stamped": "GET\n/assets/v1/s.k3x9/sfx/click.ogg\n",
    "asset-encoded": "GET\n/assets/v1/s.k3x9/ui/caf%C3%A9%20menu.css\n",
    "asset-bad-stamp": "GET\n/assets/v1/s.K3X9/img/hero.png\n",
    "asset-missing": "HEAD\n/assets/v1/data/levels.json\n",
    "dotdot": "GET\n/assets/v1/%2e%2e/x\n",
    "dotdot-plain": "GET\n/a/../b\n",
    "post": "POST\n/index.html\n{}",
    "api": "POST\n/api/v1/login\n{\"user\":\"a\"}",
    "version": "GET\n/version.json\n",
    "bad-percent": "GET\n/%zz%4\n",
    "bad-utf8": b"GET\n/\xc3(\xff%ff%C0%80\n",
    "empty": "",
}
for name, text in routes.items():
    write("routing", name, text)


# ---- unpack: update packages (gzip-compressed or plain tar) ---------------------------------
def tar_bytes(entries, fmt=tarfile.PAX_FORMAT, gz=True):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = e.get("type", tarfile.REGTYPE)
            info.mode = e.get("mode", 0o644)
            info.mtime = 1700000000
            data = e.get("data", b"")
            if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = e["link"]
                t.addfile(info)
            elif info.type == tarfile.REGTYPE:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    raw = buf.getvalue()
    return gzip.compress(raw, mtime=0) if gz else raw


def d(name, mode=0o755):
    return {"name": name, "type": tarfile.DIRTYPE, "mode": mode}


def f(name, data=b"x", mode=0o644):
    return {"name": name, "data": data, "mode": mode}


def sym(name, link):
    return {"name": name, "type": tarfile.SYMTYPE, "link": link}


def hard(name, link):
    return {"name": name, "type": tarfile.LNKTYPE, "link": link}


install = [
    d("./"),
    d("bin"),
    f("bin/tess-desktop", b"\x7fELF program", 0o755),
    d("seed"),
    f("seed/seed.json", b'{"stamp":"k3x9"}'),
    sym("lib", "bin"),
    hard("bin/alias", "bin/tess-desktop"),
    sym("seed/up", "../bin/tess-desktop"),
]
packages = {
    "install.tar.gz": tar_bytes(install),
    "install.tar": tar_bytes(install, gz=False),
    "install-gnu.tar": tar_bytes([d("a"), f("a/" + "n" * 120, b"long name")],
                                 fmt=tarfile.GNU_FORMAT, gz=False),
    "install-ustar.tar": tar_bytes([f("x", b"1"), f("y/z", b"2", 0o700)],
                                   fmt=tarfile.USTAR_FORMAT, gz=False),
    "empty.tar": tar_bytes([], gz=False),
    "absolute.tar": tar_bytes([f("/tmp/tess-fuzz-absolute")], gz=False),
    "dotdot.tar": tar_bytes([f("a/../../b")], gz=False),
    "symlink-escape.tar": tar_bytes([sym("up", "../..")], gz=False),
    "symlink-absolute.tar": tar_bytes([sym("etc", "/etc")], gz=False),
    "through-symlink.tar": tar_bytes([d("d"), sym("l", "d"), f("l/x")], gz=False),
    "hardlink-escape.tar": tar_bytes([hard("h", "../marker")], gz=False),
    "duplicate.tar": tar_bytes([f("a", b"1"), f("a", b"2")], gz=False),
    "fifo.tar": tar_bytes([{"name": "p", "type": tarfile.FIFOTYPE}], gz=False),
    "chardev.tar": tar_bytes([{"name": "c", "type": tarfile.CHRTYPE}], gz=False),
    "setuid.tar": tar_bytes([f("s", b"#!", 0o4755), d("t", 0o1777)], gz=False),
    "over-limit.tar.gz": tar_bytes([f("big", b"\0" * (2 << 20))]),
    "file-then-dir.tar": tar_bytes([f("a"), d("a")], gz=False),
    "not-gzip": b"\x1f\x8b\x08\x00garbage",
}
for name, data in packages.items():
    write("unpack", name, data)
