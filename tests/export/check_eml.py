#!/usr/bin/env python3
"""Reads every .eml file of a directory with Python's email package and prints, as JSON, what it saw in
each: the defects the parser registered (in every part), the subject, the From value and the attachments
(file name and decoded size; an attached message counts its own bytes)."""
import email
import email.policy
import json
import os
import sys

out = {}
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.endswith('.eml'):
        continue
    with open(os.path.join(d, name), 'rb') as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [type(x).__name__ for part in msg.walk() for x in part.defects]
    atts = []
    for part in msg.iter_attachments():
        if part.get_content_type() == 'message/rfc822':
            inner = part.get_payload()[0]
            atts.append({'name': part.get_filename(), 'size': len(inner.as_bytes()), 'message': True})
        else:
            atts.append({'name': part.get_filename(), 'size': len(part.get_payload(decode=True) or b''),
                         'message': False})
    body = msg.get_body(preferencelist=('plain', 'html'))
    out[name] = {
        'defects': defects,
        'subject': str(msg['subject'] or ''),
        'from': str(msg['from'] or ''),
        'attachments': atts,
        'has_body': body is not None,
        'crlf_only': b'\n' not in raw.replace(b'\r\n', b''),
    }
json.dump(out, sys.stdout, ensure_ascii=False)
