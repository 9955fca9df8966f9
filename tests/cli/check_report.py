#!/usr/bin/env python3
"""check_report.py SCHEMA REPORT [EXPR]: validates a vellox-cli JSON report against the schema, then, when
EXPR is given, evaluates it with the report as `r` and fails unless it is true. Exit 0 only when all holds."""
import json
import sys

import jsonschema


def main():
    schema_path, report_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        print(f"{report_path}: not a JSON report: {e}", file=sys.stderr)
        return 1
    validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
    errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
    for e in errors[:5]:
        print(f"{report_path}: {'/'.join(map(str, e.path))}: {e.message}", file=sys.stderr)
    if errors:
        return 1
    if len(sys.argv) > 3 and not eval(sys.argv[3], {"r": report}):
        print(f"{report_path}: does not hold: {sys.argv[3]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
