# Writes the expected launch of the synthetic Codex bundle, every digest computed here with hashlib
# over the same bytes the loader reads: python3 launch_golden.py NODE_FILE
import hashlib
import json
import sys

node_bytes = open(sys.argv[1], 'rb').read()
node_sha = hashlib.sha256(node_bytes).hexdigest()
node_version = 'v22.11.0'
semantic = '5' * 64
operational = hashlib.sha256(json.dumps({
    'domain': 'vantorel-acp-operational-v1', 'host': 'codex',
    'package': '@agentclientprotocol/codex-acp', 'version': '1.13.1', 'semantic': semantic,
    'node_sha256': node_sha, 'node_version': node_version,
}, sort_keys=True, separators=(',', ':')).encode()).hexdigest()
identity = {
    'schema_version': 3, 'host': 'codex',
    'adapter': {'family': 'codex-acp', 'version': '1.13.1', 'artifact_digest': semantic},
    'provider_runtime': {'family': 'codex-app-server', 'version': 'app-server-v1',
                         'artifact_digest': semantic},
    'authority': {'workspace_digest': '1' * 64, 'os_principal_digest': '2' * 64,
                  'provider_home_digest': '3' * 64, 'mcp_digest': '4' * 64},
    'policy': {'launch_revision': 'codex-acp-launch-v4-direct-session-binding',
               'auth_revision': 'codex-agent-auth-v1', 'auth_allowlist': ['chatgpt']},
    'immutable_session_config': {'model': 'gpt-5'},
}
route_digest = hashlib.sha256(
    json.dumps(identity, sort_keys=True, separators=(',', ':')).encode()).hexdigest()
lines = [
    'provider: codex',
    'profile_id: codex-acp:internal-dev:operational:%s:semantic:%s' % (operational, semantic),
    'argv: $ROOT/node/bin/node',
    'argv: $ROOT/runtime/bundle/node_modules/@agentclientprotocol/codex-acp/dist/index.js',
    'dir: $ROOT/work',
    'env: HOME=/home/dev',
    'env: LANG=C.UTF-8',
    'env: PATH=/usr/bin:/bin',
    'env: DISABLE_MCP_CONFIG_FILTERING=true',
    'env: CODEX_CONFIG={"features":{"memories":false},'
    '"memories":{"generate_memories":false,"use_memories":false}}',
    'public_task_projection_policy: codex_subagent_activity_v1',
    'route_identity_digest: ' + route_digest,
]
print('\n'.join(lines))
