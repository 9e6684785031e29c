"""Renders a model's chat template the way transformers does, for the
server's chat-format parity test.

    /usr/bin/python3 render_template.py <tokenizer_config.json> <cases.json>

cases.json is a JSON array of {"messages": [...], "tools": [...] or null} with an
optional "enable_thinking";
the output (standard output) is a JSON array of the rendered prompts, each
with the generation prompt added.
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


def token_text(value):
    if isinstance(value, dict):
        return value.get("content", "")
    return value or ""


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    template = env.from_string(config["chat_template"])
    out = []
    for case in cases:
        extra = {}
        if "enable_thinking" in case:
            extra["enable_thinking"] = case["enable_thinking"]
        out.append(template.render(
            messages=case["messages"],
            tools=case.get("tools"),
            add_generation_prompt=True,
            bos_token=token_text(config.get("bos_token")),
            eos_token=token_text(config.get("eos_token")),
            **extra,
        ))
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
