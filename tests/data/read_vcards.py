#!/usr/bin/env python3
"""Reads every card of a vCard folder with python3-vobject and prints a plain summary.

Fails (exit status 1) when a card does not parse. Used by the import tests as a reader that
Zubo did not write.
"""
import os
import sys

import vobject


def labels(prop, item_labels):
    group = getattr(prop, "group", None)
    if group and group.upper() in item_labels:
        return item_labels[group.upper()]
    types = [t.upper() for v in prop.params.get("TYPE", []) for t in v.split(",")]
    return ",".join(t for t in types if t not in ("INTERNET", "PREF", "VOICE"))


def main(folder):
    out = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".vcf"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        try:
            card = vobject.readOne(text, validate=True)
        except Exception as e:  # noqa: BLE001 - any failure to parse is the finding
            print("PARSE ERROR %s: %s" % (name, e))
            return 1
        lines = []
        kind = card.contents.get("x-addressbookserver-kind")
        if kind and kind[0].value.lower() == "group":
            members = card.contents.get("x-addressbookserver-member", [])
            out.append("GROUP %s members=%d" % (card.fn.value, len(members)))
            continue
        item_labels = {}
        for prop in card.getChildren():
            if prop.name.upper() == "X-ABLABEL" and prop.group:
                item_labels[prop.group.upper()] = prop.value
        n = card.n.value
        lines.append("N=%s|%s" % (n.family, n.given))
        lines.append("FN=%s" % card.fn.value)
        for prop in card.contents.get("org", []):
            lines.append("ORG=%s" % "|".join(prop.value))
        for prop in card.contents.get("tel", []):
            lines.append("TEL[%s]=%s" % (labels(prop, item_labels), prop.value))
        for prop in card.contents.get("email", []):
            lines.append("EMAIL[%s]=%s" % (labels(prop, item_labels), prop.value))
        for prop in card.contents.get("url", []):
            lines.append("URL[%s]=%s" % (labels(prop, item_labels), prop.value))
        for prop in card.contents.get("adr", []):
            a = prop.value
            lines.append("ADR[%s]=%s|%s|%s|%s|%s" % (labels(prop, item_labels), a.street,
                                                     a.city, a.region, a.code, a.country))
        for prop in card.contents.get("bday", []):
            lines.append("BDAY=%s" % prop.value)
        for prop in card.contents.get("note", []):
            lines.append("NOTE=%r" % prop.value)
        for prop in card.contents.get("categories", []):
            value = prop.value if isinstance(prop.value, str) else ",".join(prop.value)
            lines.append("CATEGORIES=%s" % value)
        for prop in card.contents.get("x-abshowas", []):
            lines.append("SHOWAS=%s" % prop.value)
        out.append(" ".join(lines))
    for line in sorted(out):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
