"""Renders a model's chat template the way transformers does, for the
server's chat-template parity tests.

    /usr/bin/python3 render_template.py <tokenizer_config.json> <cases.json>

cases.json is a JSON array of {"messages": [...], "tools": [...] or null} with
optional "enable_thinking" and "kwargs" (extra template variables). The
output (standard output) is a JSON array with, per case, {"text": prompt}
(the generation prompt added) or {"error": message} when the template fails.
"""
import datetime
import json
import sys

import jinja2
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def strftime_now(format):
    return datetime.datetime.now().strftime(format)


def token_text(value):
    if isinstance(value, dict):
        return value.get("content")
    return value


def special_tokens(config):
    out = {}
    for key in ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"):
        text = token_text(config.get(key))
        if isinstance(text, str):
            out[key] = text
    extra = config.get("additional_special_tokens")
    if isinstance(extra, list):
        out["additional_special_tokens"] = [t for t in (token_text(x) for x in extra) if isinstance(t, str)]
    return out


def pick_template(source, tools):
    if isinstance(source, str):
        return source
    named = {t["name"]: t["template"] for t in source}
    if tools is not None and "tool_use" in named:
        return named["tool_use"]
    return named["default"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        cases = json.load(f)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    out = []
    for case in cases:
        tools = case.get("tools")
        variables = dict(special_tokens(config))
        variables.update(case.get("kwargs") or {})
        if "enable_thinking" in case:
            variables["enable_thinking"] = case["enable_thinking"]
        try:
            template = env.from_string(pick_template(config["chat_template"], tools))
            out.append({"text": template.render(messages=case["messages"], tools=tools, documents=None,
                                                add_generation_prompt=True, **variables)})
        except Exception as e:  # the server must fail on the same cases
            out.append({"error": type(e).__name__ + ": " + str(e)})
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
