"""Checks texts written by the client's JSON writer with Python's own json module.

Usage: json_crosscheck.py DIR. DIR holds, per case N, N.compact and N.pretty (the compact and the
pretty text of one value), optionally N.equals, a Python expression for the value the text must
hold, and N.holds, a Python predicate over that value `v`. Python must read both texts as the same value, and writing that value again in the
same layout (compact: no whitespace; pretty: indent of two, ": " after keys) must give back the
client's text byte for byte. Prints "ok N" and exits 0, or names the first difference and exits 1.
"""
import base64
import json
import pathlib
import sys


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    root = pathlib.Path(sys.argv[1])
    cases = sorted(p.stem for p in root.glob("*.compact"))
    if not cases:
        fail("no cases")
    for name in cases:
        compact = (root / (name + ".compact")).read_bytes().decode("utf-8")
        pretty = (root / (name + ".pretty")).read_bytes().decode("utf-8")
        value = json.loads(compact)
        if json.loads(pretty) != value:
            fail(f"{name}: compact and pretty texts hold different values")
        again = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        if again != compact:
            fail(f"{name}: compact differs\n ours:   {compact!r}\n python: {again!r}")
        again = json.dumps(value, ensure_ascii=False, indent=2)
        if again != pretty:
            fail(f"{name}: pretty differs\n ours:   {pretty!r}\n python: {again!r}")
        env = {"b64": base64.b64decode, "v": value}
        equals = root / (name + ".equals")
        if equals.exists():
            want = eval(equals.read_text(), env)
            if want != value or type(want) is not type(value):
                fail(f"{name}: value differs\n read: {value!r}\n want: {want!r}")
        holds = root / (name + ".holds")
        if holds.exists() and eval(holds.read_text(), env) is not True:
            fail(f"{name}: does not hold: {holds.read_text()}\n read: {value!r}")
    print(f"ok {len(cases)}")


if __name__ == "__main__":
    main()
