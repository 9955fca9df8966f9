#!/usr/bin/env bash
# The command-line contract: exit statuses, the summary, --out, --report (checked against its schema),
# --dfxml (every DFXML file written is checked against the DFXML schema), where each message lies in the
# file systems of an image, Ctrl+C, bad outputs, and bad sources.
# cli_test.sh VELLOX_CLI MAKE_DEMO REPORT_SCHEMA DFXML_SCHEMA
set -u
cli=$(realpath "$1")
gen=$(realpath "$2")
schema=$(realpath "$3")
dfxml_schema=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'chmod -R u+w "$dir"; rm -rf "$dir"' EXIT
fail=0
check() { # name, condition
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
valid() { # report [python condition on r]
    python3 "$here/check_report.py" "$schema" "$@"
}

mkdir -p "$dir/expect"
"$gen" "$dir/demo.img" --copies 1 --expect "$dir/expect" >/dev/null
planted=$(ls "$dir/expect" | wc -l)
chmod 0444 "$dir/demo.img"
before=$(sha256sum < "$dir/demo.img")

"$cli" scan "$dir/demo.img" --quiet --out "$dir/out" --report "$dir/report.json" --dfxml "$dir/report.xml" \
    > "$dir/stdout" 2> "$dir/stderr"
rc=$?
check "scan of a read-only image exits 0" "[ $rc -eq 0 ]"
check "summary names the message count" "grep -q '$planted messages found' '$dir/stdout'"
check "one file per message" "[ \$(ls '$dir/out' | wc -l) -eq $planted ]"
check "report passes the schema and lists every record as saved" \
    "valid '$dir/report.json' 'len(r[\"records\"])==$planted and all(x[\"file\"] and x[\"save_status\"]==\"saved\" for x in r[\"records\"]) and r[\"complete\"]'"
check "report and summary name the image format" \
    "valid '$dir/report.json' 'r[\"image_format\"]==\"raw\"' && grep -q '(raw): ' '$dir/stdout'"
whole=0
for f in "$dir"/expect/*.eml; do
    for g in "$dir"/out/*; do
        if cmp -s "$f" "$g"; then whole=$((whole+1)); break; fi
    done
done
check "every planted message comes back byte for byte ($whole of $planted)" "[ $whole -eq $planted ]"
check "the source is unchanged" "[ \"\$(sha256sum < '$dir/demo.img')\" = '$before' ]"
check "each record's file_size and sha256 are those of its file" "python3 - '$dir' <<'PY'
import hashlib, json, sys
d = sys.argv[1]
r = json.load(open(d + '/report.json'))
for x in r['records']:
    b = open(d + '/out/' + x['file'], 'rb').read()
    assert len(b) == x['file_size'] and hashlib.sha256(b).hexdigest() == x['sha256'], x['file']
PY"
check "each record has its Message-ID and its date with the zone" \
    "valid '$dir/report.json' 'all(x[\"message_id\"] and x[\"message_id\"].startswith(\"<\") and x[\"date_iso\"] for x in r[\"records\"])'"
check "the DFXML report has one fileobject per saved file with its hash and byte runs" "python3 - '$dir' <<'PY'
import hashlib, sys, xml.etree.ElementTree as ET
d = sys.argv[1]
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'}
objs = ET.parse(d + '/report.xml').getroot().findall('d:fileobject', ns)
assert len(objs) == $planted, len(objs)
for o in objs:
    b = open(d + '/out/' + o.find('d:filename', ns).text, 'rb').read()
    assert o.find('d:hashdigest', ns).text == hashlib.sha256(b).hexdigest()
    runs = o.findall('d:byte_runs/d:byte_run', ns)
    assert runs and sum(int(x.get('len')) for x in runs) == len(b)
PY"

"$cli" scan "$dir/demo.img" --quiet --dfxml "$dir/nothing-saved.xml" > /dev/null
check "without --out, a fileobject per record still names the mail fields" "python3 - '$dir' <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML', 'vx': 'urn:x-vellox:dfxml:1'}
objs = ET.parse(sys.argv[1] + '/nothing-saved.xml').getroot().findall('d:fileobject', ns)
assert len(objs) == $planted and all(o.find('vx:mail/vx:subject', ns) is not None for o in objs)
assert all(o.find('d:filename', ns) is None and o.find('d:hashdigest', ns) is None for o in objs)
PY"

# Every message twice: the DFXML keeps both copies, each copy names its kept copy (the first on the
# source) and the kept copy names the other place.
cat "$dir/demo.img" "$dir/demo.img" > "$dir/twice.img"
"$cli" scan "$dir/twice.img" --quiet --dfxml "$dir/twice.xml" > /dev/null
check "the DFXML keeps every copy and names them" "python3 - '$dir' $planted <<'PY'
import os, sys, xml.etree.ElementTree as ET
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML', 'vx': 'urn:x-vellox:dfxml:1'}
d, n = sys.argv[1], int(sys.argv[2])
half = os.path.getsize(d + '/demo.img')
objs = ET.parse(d + '/twice.xml').getroot().findall('d:fileobject', ns)
assert len(objs) == 2 * n, len(objs)
for i, o in enumerate(objs):
    m = o.find('vx:mail', ns)
    start = int(m.find('vx:start_sector', ns).text) * 512 + int(m.find('vx:start_offset', ns).text)
    if i < n:
        assert m.find('vx:copy_of', ns) is None
        copies = m.findall('vx:copies/vx:copy', ns)
        assert len(copies) == 1 and int(copies[0].get('index')) == i + n, (i, [c.attrib for c in copies])
        c = copies[0]
        assert int(c.get('start_sector')) * 512 + int(c.get('start_offset')) == start + half
        assert int(c.get('img_offset')) >= half and int(c.get('len')) > 0, (i, start, c.attrib)
    else:
        assert m.find('vx:copies', ns) is None
        assert int(m.find('vx:copy_of', ns).text) == i - n, i
PY"

# Saving every copy: the folding takes each message from the save's own read, and names the same copies
# as the scan that saves nothing; every file holds its record's bytes.
"$cli" scan "$dir/twice.img" --quiet --all-copies --out "$dir/twice-out" --dfxml "$dir/twice-saved.xml" > "$dir/stdout"
check "--all-copies: every copy saved, and the summary counts the distinct messages" \
    "[ \$(ls '$dir/twice-out' | wc -l) -eq $((2 * planted)) ] && grep -q '^$((2 * planted)) messages, $planted distinct' '$dir/stdout'"
check "--all-copies: the DFXML names the copies as without saving, and each file's hash" "python3 - '$dir' <<'PY'
import hashlib, sys, xml.etree.ElementTree as ET
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML', 'vx': 'urn:x-vellox:dfxml:1'}
d = sys.argv[1]
def copies(path):
    out = []
    for o in ET.parse(path).getroot().findall('d:fileobject', ns):
        m = o.find('vx:mail', ns)
        out.append((m.findtext('vx:copy_of', None, ns), [c.get('index') for c in m.findall('vx:copies/vx:copy', ns)]))
    return out
assert copies(d + '/twice-saved.xml') == copies(d + '/twice.xml')
for o in ET.parse(d + '/twice-saved.xml').getroot().findall('d:fileobject', ns):
    b = open(d + '/twice-out/' + o.find('d:filename', ns).text, 'rb').read()
    assert o.find('d:hashdigest', ns).text == hashlib.sha256(b).hexdigest()
PY"

# Where each message lies: an ext4 image made from a folder (no mounting), with a live .eml file, a deleted
# one and text in free space.
if command -v mke2fs > /dev/null && command -v debugfs > /dev/null; then
    mkdir -p "$dir/tree/mail"
    for name in live gone; do
        printf 'Received: from a.example by b.example; Mon, 1 Jan 2024 10:00:00 +0800\r\nFrom: a@b.example\r\nTo: c@d.example\r\nDate: Mon, 1 Jan 2024 10:00:00 +0800\r\nSubject: %s\r\n\r\nText.\r\n' "$name" > "$dir/tree/mail/$name.eml"
    done
    truncate -s 8M "$dir/ext.img"
    mke2fs -q -F -t ext4 -b 1024 -d "$dir/tree" "$dir/ext.img"
    debugfs -w -R 'rm /mail/gone.eml' "$dir/ext.img" > /dev/null 2>&1
    printf 'Received: from a.example by b.example; Mon, 1 Jan 2024 10:00:00 +0800\r\nFrom: a@b.example\r\nTo: c@d.example\r\nDate: Mon, 1 Jan 2024 10:00:00 +0800\r\nSubject: free\r\n\r\nText.\r\n' |
        dd of="$dir/ext.img" bs=1024 seek=8000 conv=notrunc status=none
    "$cli" scan "$dir/ext.img" --quiet --out "$dir/ext-out" --report "$dir/ext.json" --dfxml "$dir/ext.xml" > "$dir/stdout"
    check "ext4: exits 0 and counts the messages per state" \
        "[ $? -eq 0 ] && grep -q '^where: 1 allocated, 1 deleted, 1 unallocated; 1 partitions' '$dir/stdout'"
    check "ext4: each record says where it lies" "valid '$dir/ext.json' \"r['fs']['read'] and r['fs']['reason'] is None and r['fs']['partitions'][0]['file_system']=='ext4' and r['fs']['runs']>0 and {x['subject']: (x['fs']['path'], x['fs']['state'], x['fs']['offset_in_file'], x['end_rule']) for x in r['records']}=={'live': ('/mail/live.eml', 'allocated', 0, 'file_size'), 'gone': ('/mail/gone.eml', 'deleted', 0, 'file_size'), 'free': (None, 'unallocated', None, 'binary_byte')}\""
    check "ext4: the DFXML names partition, inode and allocation, and the path in its own namespace" "python3 - '$dir' <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML', 'vx': 'urn:x-vellox:dfxml:1'}
objs = ET.parse(sys.argv[1] + '/ext.xml').getroot().findall('d:fileobject', ns)
got = {o.find('vx:mail/vx:subject', ns).text: (o.findtext('d:partition', None, ns), o.findtext('d:alloc', None, ns),
       o.find('d:inode', ns) is not None, o.findtext('vx:mail/vx:fs/vx:path', None, ns)) for o in objs}
assert got == {'live': ('1', '1', True, '/mail/live.eml'), 'gone': ('1', '0', True, '/mail/gone.eml'),
               'free': ('1', '0', False, None)}, got
PY"
    "$cli" scan "$dir/ext.img" --quiet --no-fs --report "$dir/nofs.json" --dfxml "$dir/nofs.xml" > "$dir/stdout"
    check "--no-fs: no location, and the report says why" \
        "valid '$dir/nofs.json' \"not r['fs']['read'] and '--no-fs' in r['fs']['reason'] and all(x['fs'] is None for x in r['records'])\" && ! grep -q '^where:' '$dir/stdout'"
else
    echo "skip file-system rows: mke2fs and debugfs are not installed (scripts/setup.sh installs them)"
fi
"$cli" scan "$dir/demo.img" --quiet --report "$dir/demo-fs.json" > /dev/null
check "a source without a file system: records carry no location, and the report says why in one line" \
    "valid '$dir/demo-fs.json' \"r['fs']['read'] and r['fs']['reason'] and '\\\\n' not in r['fs']['reason'] and all(x['fs'] is None for x in r['records'])\""

"$cli" scan "$dir/demo.img" --quiet --format txt --out "$dir/txt" > /dev/null
check "--format txt writes the text renderings" "[ \$(ls '$dir/txt' | grep -c '\.txt$') -eq $planted ] && grep -q -- '---------- Text ---------' '$dir/txt/'*"
check "every .txt file is UTF-8, with the decoded subject" \
    "python3 -c 'import glob,sys; [open(f,\"rb\").read().decode(\"utf-8\") for f in glob.glob(sys.argv[1]+\"/*.txt\")]' '$dir/txt' && grep -q 'Subject: 中文测试' '$dir/txt/'*"

"$cli" scan "$dir/demo.img" --quiet --out "$dir/att" --attachments --report "$dir/att.json" > "$dir/stdout"
check "--attachments: exits 0, says how many, and the report passes the schema" \
    "[ $? -eq 0 ] && grep -q '^[1-9][0-9]* attachments saved beside their messages$' '$dir/stdout' && valid '$dir/att.json' \"r['output']['attachments'] and r['output']['attachments_saved']>0 and r['output']['attachments_partial']==0\""
check "--attachments: each attachment is what another MIME reader decodes from the planted message, in a folder beside its file" "python3 - '$dir' <<'PY'
import collections, email, email.policy, glob, hashlib, json, os, sys
d = sys.argv[1]
want = collections.Counter()
for f in glob.glob(d + '/expect/*.eml'):
    for p in email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default).walk():
        if p.get_content_disposition() == 'attachment' or (p.get_filename() and not p.is_multipart()):
            want[(p.get_filename() or '', hashlib.sha256(p.get_payload(decode=True)).hexdigest())] += 1
got = collections.Counter()
for x in json.load(open(d + '/att.json'))['records']:
    for a in x['attachments_saved']:
        b = open(d + '/att/' + a['file'], 'rb').read()
        assert len(b) == a['size'] and hashlib.sha256(b).hexdigest() == a['sha256'], a
        assert a['file'].split('/')[0] == os.path.splitext(x['file'])[0], (a['file'], x['file'])
        assert not a['partial'] and not a['message'] and a['name'] == os.path.basename(a['file']), a
        got[(a['name'], a['sha256'])] += 1
assert want and got == want, (got, want)
PY"

"$cli" --version > "$dir/stdout" 2> "$dir/err"
check "--version prints the tool and its version" "[ $? -eq 0 ] && grep -q '^vellox-cli [0-9]' '$dir/stdout'"
"$cli" scan /nonexistent/x.img > /dev/null 2> "$dir/err"
check "missing source exits 1" "[ $? -eq 1 ]"
check "with a one-line reason" "[ \$(wc -l < '$dir/err') -eq 1 ] && grep -q 'No such file' '$dir/err'"
printf 'EVF\t\r\n\377\000garbage' > "$dir/fake.E01"
"$cli" scan "$dir/fake.E01" > /dev/null 2> "$dir/err"
check "an image no back end opens exits 1 naming its format in one line" "[ $? -eq 1 ] && [ \$(wc -l < '$dir/err') -eq 1 ] && grep -q 'Expert Witness' '$dir/err'"
"$cli" scan "$dir" > /dev/null 2> "$dir/err"
check "a directory exits 1" "[ $? -eq 1 ]"
: > "$dir/empty.img"
"$cli" scan "$dir/empty.img" --quiet > "$dir/stdout"
check "an empty file scans to 0 messages" "[ $? -eq 0 ] && grep -q ' 0 messages found' '$dir/stdout'"
printf 'short' > "$dir/short.img"
"$cli" scan "$dir/short.img" --quiet > /dev/null
check "a file shorter than a sector scans" "[ $? -eq 0 ]"
"$cli" scan > /dev/null 2>&1
check "usage error exits 2" "[ $? -eq 2 ]"
"$cli" scan "$dir/demo.img" --format pdf > /dev/null 2>&1
check "bad --format exits 2" "[ $? -eq 2 ]"
"$cli" sources > "$dir/stdout" 2> "$dir/err"
check "sources exits 0, and says on stderr why when it lists nothing" "[ $? -eq 0 ] && { [ -s '$dir/stdout' ] || [ -s '$dir/err' ]; }"

# Runs of the command line, one per row. Columns, separated by '|':
#   name | exit status | stderr must match (grep -E) | report: a path, '-' for stdout, or 'none' when no report
#   may be written | interrupts to send (a count, 1 s into the run; or saving:DIR, one as soon as DIR
#   holds a file) | shell code run first (in the child) | condition on the report r |
#   arguments (expanded)
dd if=/dev/zero of="$dir/zeros.img" bs=1M count=2 status=none
: > "$dir/afile"
# Large sparse images with messages at their start: their scans last long enough to be interrupted, and
# saving the 3,000 messages of the second one lasts long enough for a second interrupt.
cp "$dir/demo.img" "$dir/big.img" && chmod u+w "$dir/big.img" && truncate -s 64G "$dir/big.img"
"$gen" "$dir/many.img" --copies 300 >/dev/null && cp "$dir/many.img" "$dir/many-small.img" &&
    truncate -s 64G "$dir/many.img"
echo '{"kept": true}' > "$dir/previous.json"
rows=(
"attachments without out|2|--attachments saves beside each message's file|none|0|||scan demo.img --quiet --attachments --report $dir/previous.json"
"attachments with mbox|2|--attachments saves beside each message's file|none|0|||scan demo.img --quiet --out $dir/o10 --format mbox --attachments"
"out missing parent|1|^vellox-cli: --out .*does not exist|none|0|||scan demo.img --quiet --out $dir/nope/sub --report $dir/previous.json"
"out is a file|1|^vellox-cli: --out .*not a directory|none|0|||scan demo.img --quiet --out $dir/afile --report $dir/r1.json"
"out under a file|1|^vellox-cli: --out .*not a directory|none|0|||scan demo.img --quiet --out $dir/afile/sub --report $dir/r2.json"
"out not writable|1|^vellox-cli: --out .*cannot create files there|none|0|||scan demo.img --quiet --out /proc --report $dir/r3.json"
"report folder missing|1|^vellox-cli: --report .*does not exist|none|0|||scan demo.img --quiet --report $dir/nope/r.json"
"zero messages|0| 0 messages found|$dir/r4.json|0||r['messages_found']==0 and r['records']==[] and r['complete'] and r['output']['saved']==0|scan $dir/zeros.img --quiet --out $dir/o4 --report $dir/r4.json"
"report on stdout|0|$planted messages found|-|0||len(r['records'])==$planted|scan demo.img --quiet --report -"
"name without a slash|0||$dir/r5.json|0||r['source']=='demo.img' and len(r['records'])==$planted|scan demo.img --quiet --report $dir/r5.json"
"name that is no file|1|no file of that name here, and /dev/vellox-none|none|0|||scan vellox-none --quiet"
"some files cannot be written|1|^vellox-cli: [0-9]+ messages? not saved: File too large \\(|-|0|ulimit -f 1|r['output']['failed']>0 and all(x['save_error'] for x in r['records'] if x['save_status']=='failed')|scan demo.img --quiet --out $dir/o6 --report -"
"Ctrl+C stops the scan and saves|130|stopped before the end|$dir/r7.json|1||not r['complete'] and r['interrupted'] and r['sectors_read']<r['sectors'] and r['output']['saved']==$planted|scan big.img --quiet --out $dir/o7 --report $dir/r7.json"
"Ctrl+C once saving began stops it|130|saving stopped; [0-9]+ messages were not saved|$dir/r9.json|saving:$dir/o9||r['complete'] and r['output']['stopped'] and r['output']['saved']>0 and r['output']['not_saved']>0|scan many-small.img --quiet --out $dir/o9 --report $dir/r9.json"
"second Ctrl+C stops the saving|130|saving stopped; [0-9]+ messages were not saved|$dir/r8.json|2||r['output']['stopped'] and r['output']['not_saved']>0 and r['output']['saved']+r['output']['not_saved']==r['messages_found'] and all(x['file']=='' for x in r['records'] if x['save_status']=='not_saved')|scan many.img --quiet --out $dir/o8 --report $dir/r8.json"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name want pattern report signals prefix cond args <<< "$row"
    read -r -a argv <<< "$args"
    out="$dir/row.out"
    err="$dir/row.err"
    if [ "${signals#saving:}" != "$signals" ]; then
        # One interrupt as soon as the first file is written: the scan is over by then.
        (cd "$dir" && exec "$cli" "${argv[@]}") > "$out" 2> "$err" &
        pid=$!
        for ((i = 0; i < 3000; ++i)); do
            [ -n "$(ls -A "${signals#saving:}" 2>/dev/null)" ] && break
            sleep 0.01
        done
        kill -INT "$pid"
        wait "$pid"
        rc=$?
    elif [ "$signals" -gt 0 ]; then
        (cd "$dir" && exec "$cli" "${argv[@]}") > "$out" 2> "$err" &
        pid=$!
        sleep 1
        for ((i = 0; i < signals; ++i)); do kill -INT "$pid"; sleep 0.1; done
        wait "$pid"
        rc=$?
    else
        (cd "$dir" && eval "$prefix" && exec "$cli" "${argv[@]}") 2> "$err" | cat > "$out"
        rc=${PIPESTATUS[0]}
    fi
    check "$name: exits $want" "[ $rc -eq $want ] || { cat '$err'; false; }"
    # What people read is on stderr, and on stdout too unless the report goes there.
    said="$dir/row.said"
    cat "$err" > "$said"
    if [ "$report" != "-" ]; then cat "$out" >> "$said"; fi
    if [ -n "$pattern" ]; then
        check "$name: says so" "grep -Eiq -- \"\$pattern\" '$said' || { cat '$said'; false; }"
    fi
    check "$name: at most one line of complaint" "[ \$(grep -c '^vellox-cli:' '$err') -le 1 ]"
    case "$report" in
    none)
        check "$name: nothing read, no report written" "! grep -q 'sectors read' '$said' && [ \"\$(cat '$dir/previous.json')\" = '{\"kept\": true}' ] && [ ! -e '$dir/r1.json' ] && [ ! -e '$dir/r2.json' ] && [ ! -e '$dir/r3.json' ]" ;;
    -)
        check "$name: the report on stdout passes the schema" "valid '$out' \"\${cond:-True}\"" ;;
    *)
        check "$name: the report passes the schema" "valid '$report' \"\${cond:-True}\"" ;;
    esac
done

# Every DFXML file written above validates against the DFXML schema.
if command -v xmllint > /dev/null; then
    for x in "$dir"/*.xml; do
        check "$(basename "$x") validates against the DFXML schema" \
            "xmllint --noout --schema '$dfxml_schema' '$x' > /dev/null 2> '$dir/xmllint.err' || { cat '$dir/xmllint.err'; false; }"
    done
else
    echo "skip DFXML validation: xmllint is not installed (scripts/setup.sh installs libxml2-utils)"
fi
exit $fail
