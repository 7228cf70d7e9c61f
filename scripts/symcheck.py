#!/usr/bin/python3
"""Link check of a build tree (Makefile generator): for every program and
test binary, no global symbol may be defined in two of the static archives
on its link line, and the binary may hold no undefined weak symbol of the
project; for every static library of the tree, no undefined symbol of it
may be defined only by archives outside its declared links (its
target_link_libraries, followed transitively); and no name may be defined
in two static libraries of the tree at all, whether or not any link line
holds both (every global name is defined once in the suite).

    scripts/symcheck.py BUILD_DIR

Each binary's link line is read from CMakeFiles/<target>.dir/link.txt. A
symbol counts as defined by an archive when nm lists it as a strong
definition (weak definitions of inline functions and templates are shared
by design). An undefined weak symbol counts as the project's unless it is a
name of the compiler, the C library or the sanitizers (leading "__",
"_ITM_", "_Jv", "pthread"). Across the tree's libraries, names are
compared as bare qualified identifiers: demangled without their parameter
list, ABI tags and template arguments, namespaces kept (corvel::x and
sentrel::x differ). A function that differs only in an ABI-tagged return
type or in its parameters, or a function in one library and a variable in
another, is the same name in the source. The names of the compiler and the
C library (the prefixes above) are left out. The declared links come from
CMake's file API: the check asks for the code model and re-runs cmake on
the build tree to get it. Prints every finding; exit 1 when there is one,
2 when the tree holds no link line at all.
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys

STRONG = set("TDBRGSC")  # nm types of strong definitions (C: common)
TOOLCHAIN = ("__", "_ITM_", "_Jv", "pthread")
QUERY = "client-symcheck"

def nm(path, *opts):
    """(type, name) pairs of nm's global symbols of path."""
    out = subprocess.run(["nm", "-g", "-P", *opts, path], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("symcheck: nm failed on %s: %s" % (path, out.stderr.strip()))
    pairs = []
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and not parts[0].endswith(":"):
            pairs.append((parts[1], parts[0]))
    return pairs


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines()


def link_lines(build):
    """(binary, archives) for every executable link line of the tree."""
    for root, _dirs, files in os.walk(build):
        if "link.txt" not in files or not root.endswith(".dir"):
            continue
        with open(os.path.join(root, "link.txt")) as f:
            words = shlex.split(f.read())
        if "-o" not in words or any(w in ("qc", "rc", "cr") for w in words[1:2]):
            continue  # an archive step (ar qc ...), not a link
        # The link runs in the folder that holds CMakeFiles/.
        cwd = os.path.dirname(os.path.dirname(root))
        out = os.path.normpath(os.path.join(cwd, words[words.index("-o") + 1]))
        archives = []
        for w in words:
            if w.endswith(".a"):
                p = os.path.normpath(os.path.join(cwd, w))
                if p not in archives:
                    archives.append(p)
        yield out, archives


def code_model(build):
    """{target name: (type, [artifact paths], [dependency names])} of the
    tree, from CMake's file API (asked for and generated here)."""
    api = os.path.join(build, ".cmake", "api", "v1")
    qdir = os.path.join(api, "query", QUERY)
    os.makedirs(qdir, exist_ok=True)
    open(os.path.join(qdir, "codemodel-v2"), "w").close()
    out = subprocess.run(["cmake", build], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("symcheck: cmake failed on %s: %s" % (build, out.stderr.strip()))
    reply = os.path.join(api, "reply")
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        raise SystemExit("symcheck: no file API reply under %s" % reply)
    with open(indexes[-1]) as f:
        index = json.load(f)
    cm = index["reply"][QUERY]["codemodel-v2"]
    with open(os.path.join(reply, cm["jsonFile"])) as f:
        model = json.load(f)
    ids = {}
    raw = {}
    for t in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, t["jsonFile"])) as f:
            tj = json.load(f)
        ids[tj["id"]] = tj["name"]
        raw[tj["name"]] = tj
    targets = {}
    for name, tj in raw.items():
        arts = [os.path.normpath(os.path.join(build, a["path"])) for a in tj.get("artifacts", [])]
        deps = [ids[d["id"]] for d in tj.get("dependencies", []) if d["id"] in ids]
        targets[name] = (tj["type"], arts, deps)
    return targets


def closure(targets, name):
    """The targets name reaches through its declared links."""
    seen = set()
    todo = list(targets[name][2])
    while todo:
        t = todo.pop()
        if t not in seen and t in targets:
            seen.add(t)
            todo.extend(targets[t][2])
    return seen


def undeclared(build):
    """Finding lines for undefined symbols of each static library that only
    libraries outside its declared links define."""
    targets = code_model(build)
    libs = {n: v[1][0] for n, v in targets.items()
            if v[0] == "STATIC_LIBRARY" and v[1] and os.path.exists(v[1][0])}
    defined = {}  # library: every name it defines (weak ones too)
    strong = {}   # library: the names it defines strongly
    undef = {}
    for n, path in libs.items():
        pairs = nm(path)
        defined[n] = {s for t, s in pairs if t not in ("U", "w", "v")}
        strong[n] = {s for t, s in pairs if t in STRONG}
        undef[n] = sorted({s for t, s in pairs if t == "U"} - defined[n])
    owners = {}
    for n, names in strong.items():
        for s in names:
            owners.setdefault(s, []).append(n)
    findings = []
    for n in sorted(libs):
        reach = closure(targets, n)
        bad = []
        for s in undef[n]:
            outside = owners.get(s)
            if outside and not any(s in defined[r] for r in reach if r in defined):
                bad.append((s, sorted(outside)))
        for (s, outside), d in zip(bad, demangle([b[0] for b in bad])):
            findings.append("%s: %s is defined only in %s, outside its links" % (
                os.path.basename(libs[n]), d, " and ".join(os.path.basename(libs[o]) for o in outside)))
    return findings


def abi_untagged(name):
    """A demangled name without its ABI tags ("[abi:cxx11]")."""
    return re.sub(r"\[abi:[^\]]*\]", "", name)


def bare(names):
    """The bare qualified identifier of each mangled name: demangled without
    its parameter list, ABI tags and template arguments (namespaces stay
    part of it), so that one identifier defined with two parameter lists,
    or as a function here and a variable there, is one name."""
    if not names:
        return []
    out = subprocess.run(["c++filt", "-p"], input="\n".join(names), capture_output=True, text=True)
    return [template_untagged(abi_untagged(d)) for d in out.stdout.splitlines()]


def template_untagged(name):
    """name without the template arguments of its last component
    ("f<int>" is the identifier f); operators keep their name."""
    if not name.endswith(">") or re.search(r"operator\W*$", name):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {">": 1, "<": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def across_archives(build):
    """Findings for identifiers that two static libraries of the tree define
    strongly, on one link line or not: every global name is defined once in
    the suite. Names are compared as bare qualified identifiers, so the same
    identifier with another parameter list or of another kind counts too.
    Only the libraries the build defines count (a stale archive left in the
    tree does not)."""
    targets = code_model(build)
    libs = {n: v[1][0] for n, v in targets.items()
            if v[0] == "STATIC_LIBRARY" and v[1] and os.path.exists(v[1][0])}
    mangled = {}  # library: its strong global names
    for n, path in libs.items():
        mangled[n] = sorted({s for t, s in nm(path, "--defined-only")
                             if t in STRONG and not s.startswith(TOOLCHAIN)})
    every = sorted({s for names in mangled.values() for s in names})
    plain = dict(zip(every, (abi_untagged(d) for d in demangle(every))))
    ident = dict(zip(every, bare(every)))
    owners = {}  # bare identifier: libraries that define it
    forms = {}   # bare identifier: its demangled forms
    for n, names in mangled.items():
        for s in names:
            owners.setdefault(ident[s], set()).add(n)
            forms.setdefault(ident[s], set()).add(plain[s])
    findings = []
    for name in sorted(owners):
        if len(owners[name]) > 1:
            where = " and ".join(sorted(os.path.basename(libs[o]) for o in owners[name]))
            if len(forms[name]) == 1:
                findings.append("%s defined in %s (two archives of the tree)" % (min(forms[name]), where))
            else:
                findings.append("%s defined in %s (two archives of the tree) as %s" % (
                    name, where, " and ".join(sorted(forms[name]))))
    return findings


def project_weak(binary):
    """Undefined weak symbols of binary that belong to the project."""
    names = [n for t, n in nm(binary) if t in ("w", "v") and not n.startswith(TOOLCHAIN)]
    return [d for d in demangle(names) if not d.startswith(("std::", "__gnu_cxx::"))]


def check(build):
    findings = []
    seen = 0
    defs_cache = {}
    for binary, archives in sorted(link_lines(build)):
        if not os.path.exists(binary):
            continue
        seen += 1
        owner = {}
        for a in archives:
            if a not in defs_cache:
                defs_cache[a] = sorted({n for t, n in nm(a, "--defined-only") if t in STRONG})
            for n in defs_cache[a]:
                owner.setdefault(n, []).append(os.path.basename(a))
        doubled = sorted(n for n, libs in owner.items() if len(libs) > 1)
        for n, d in zip(doubled, demangle(doubled)):
            findings.append("%s: %s defined in %s" % (os.path.relpath(binary, build), d, " and ".join(owner[n])))
        for d in project_weak(binary):
            findings.append("%s: undefined weak symbol %s" % (os.path.relpath(binary, build), d))
    if seen:
        findings.extend(undeclared(build))
        findings.extend(across_archives(build))
    return seen, findings


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: symcheck.py BUILD_DIR")
    seen, findings = check(sys.argv[1])
    if seen == 0:
        print("symcheck: no linked binary found under %s" % sys.argv[1], file=sys.stderr)
        return 2
    for f in findings:
        print("symcheck: " + f)
    print("symcheck: %d binaries, %d findings" % (seen, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
