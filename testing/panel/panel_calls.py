#!/usr/bin/env python3
"""Reads the calls log that panel.py writes (--calls-log) and prints the
operation completions the panel received for one operation, one line each:

    panel_calls.py --log FILE --operation-id ID

    completion status=succeeded error_code= effect_may_have_applied=false result={"configured":true}
        verified=true answer=200 {"accepted":true,"disposition":"applied"}

Exits 0 when at least one completion of the operation is in the log, 1 when
none is (yet). Needs only the standard library.
"""

import argparse
import json
import sys


def completions(log_path, operation_id):
    try:
        with open(log_path, encoding="utf-8") as log:
            lines = log.readlines()
    except FileNotFoundError:
        return []
    found = []
    for line in lines:
        try:
            call = json.loads(line)
        except ValueError:
            continue  # a line still being written
        document = call.get("document") or {}
        if call.get("endpoint") == "operation-completion" and document.get("operation_id") == operation_id:
            found.append(call)
    return found


def describe(call):
    document = call["document"]
    result = json.dumps(document.get("result"), separators=(",", ":"))
    return (f"completion status={document.get('status')} error_code={document.get('error_code') or ''} "
            f"effect_may_have_applied={str(document.get('effect_may_have_applied')).lower()} result={result} "
            f"verified={str(call.get('verified')).lower()} answer={call.get('answer_status')} "
            f"{(call.get('answer_body') or '').strip()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--operation-id", required=True)
    options = parser.parse_args()
    found = completions(options.log, options.operation_id)
    for call in found:
        print(describe(call))
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
