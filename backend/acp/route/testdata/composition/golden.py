# The digests and mcpServers arrays of the composition golden files, computed with Python's json
# and hashlib from the fixtures alone:
#   python3 golden.py --check   every computed line must be in the fixture's golden file
#   python3 golden.py --write   replaces those lines of the golden files with the computed ones
import glob
import hashlib
import json
import os
import posixpath
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def compact(value):
    text = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    for raw, esc in (('<', '\\u003c'), ('>', '\\u003e'), ('&', '\\u0026'),
                     ('\u2028', '\\u2028'), ('\u2029', '\\u2029')):
        text = text.replace(raw, esc)
    return text


def digest(value):
    return hashlib.sha256(compact(value).encode('utf-8')).hexdigest()


def identity_digest(i):
    allow = sorted(i.get('auth_policy_allowlist') or [])
    return digest({
        'schema_version': 3,
        'host': i['host'],
        'adapter': {'family': i['adapter_family'], 'version': i['adapter_version'],
                    'artifact_digest': i['adapter_artifact_digest']},
        'provider_runtime': {'family': i['provider_runtime_family'],
                             'version': i['provider_runtime_version'],
                             'artifact_digest': i['provider_runtime_artifact_digest']},
        'authority': {'workspace_digest': i['workspace_authority_digest'],
                      'os_principal_digest': i['os_principal_authority_digest'],
                      'provider_home_digest': i['provider_home_authority_digest'],
                      'mcp_digest': i['mcp_authority_digest']},
        'policy': {'launch_revision': i['launch_policy_revision'],
                   'auth_revision': i['auth_policy_revision'],
                   'auth_allowlist': allow or None},
        'immutable_session_config': i.get('immutable_session_config') or {},
    })


def clean(path):
    path = posixpath.normpath(path)
    return '/' + path.lstrip('/') if path.startswith('//') else path


def mcp_lines(servers):
    wire, entries = [], []
    for s in sorted(servers, key=lambda s: s['name'].encode('utf-8')):
        env = sorted(({'name': e['name'], 'value': e['value']} for e in s.get('env', [])),
                     key=lambda e: e['name'].encode('utf-8'))
        args = list(s.get('args', []))
        command = clean(s['command'])
        wire.append({'name': s['name'], 'command': command, 'args': args, 'env': env})
        if s.get('authority_digest'):
            entries.append({'authority_digest': s['authority_digest'], 'name': s['name']})
        else:
            entries.append({'args': args or None, 'command': command, 'env': env or None,
                            'name': s['name']})
    return {'mcp_servers': compact(wire),
            'mcp_digest': digest({'schema': 'vantorel.acp.mcp-stdio.v1', 'servers': entries})}


def expected(fixture, golden_keys):
    out = {}
    route = fixture.get('route', {})
    if 'identity' in route and 'route' in golden_keys:
        out['identity_digest'] = identity_digest(route['identity'])
    if fixture.get('servers') and 'mcp_servers' in golden_keys:
        out.update(mcp_lines(fixture['servers']))
    return out


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else '--check'
    checked = 0
    for path in sorted(glob.glob(os.path.join(HERE, '*.json'))):
        fixture = json.load(open(path, encoding='utf-8'))
        golden_path = path[:-len('.json')] + '.golden'
        lines = open(golden_path, encoding='utf-8').read().split('\n')
        keys = {l.split(': ', 1)[0] for l in lines if ': ' in l}
        want = expected(fixture, keys)
        if mode == '--write':
            lines = [k + ': ' + want[k] if k in want else l
                     for l in lines for k in [l.split(': ', 1)[0]]]
            open(golden_path, 'w', encoding='utf-8').write('\n'.join(lines))
            continue
        for key, value in want.items():
            if key + ': ' + value not in lines:
                print('%s: %s differs from %s' % (os.path.basename(golden_path), key, value))
                sys.exit(1)
            checked += 1
    print('checked %d lines' % checked)


main()
