"""Renders template snippets with Jinja2 configured as transformers configures
it, for the server's template interpreter test.

    /usr/bin/python3 render_jinja.py <cases.json>

cases.json is a JSON array of {"template": "...", "vars": {...}}; the output
is a JSON array with, per case, {"text": "..."} or {"error": "..."}.
"""
import json
import sys

import jinja2
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    out = []
    for case in cases:
        try:
            out.append({"text": env.from_string(case["template"]).render(**case["vars"])})
        except Exception as e:  # every failure counts as one: the server must refuse too
            out.append({"error": type(e).__name__ + ": " + str(e)})
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
