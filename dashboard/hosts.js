// The agent runtimes the page offers: the hosts this daemon serves (its packaged Qwen Code and
// the generic ACP registrations it loaded) first, then the others apart, marked as not served.
// The daemon says which it serves per host without starting anything (/v1/runtime/served).
import { host } from "./api.js";

// Every host a daemon can serve, in the order the page lists them within each group.
export const kHosts = [
  ["qwen_code", "Qwen Code"], ["opencode", "OpenCode"], ["kilocode", "KiloCode"],
  ["gemini", "Gemini CLI"], ["cline", "Cline"], ["goose", "Goose"], ["auggie", "Auggie"],
  ["github_copilot", "GitHub Copilot"], ["cursor", "Cursor"], ["devin", "Devin"],
  ["kimi_code", "Kimi Code"], ["qoder", "Qoder CLI"], ["openclaw", "OpenClaw"],
  ["mistral_vibe", "Mistral Vibe"],
];

export function labelOf(hostId) {
  const found = kHosts.find((h) => h[0] === hostId);
  return found ? found[1] : hostId;
}

export function knownHost(hostId) {
  return kHosts.some((h) => h[0] === hostId);
}

// The ids of the hosts the daemon serves; a host it did not answer for counts as not served.
async function servedHosts() {
  const answers = await Promise.all(kHosts.map(([id]) =>
    host("/v1/runtime/served", "GET", id, null).then(
      (a) => a.status === 200 && a.body && a.body.served === true,
      () => false)));
  return new Set(kHosts.filter((h, i) => answers[i]).map((h) => h[0]));
}

function option(id, label, served) {
  const o = document.createElement("option");
  o.value = id;
  o.textContent = served ? label + " (" + id + ")" : label + " (" + id + ") — not served";
  o.dataset.served = served ? "true" : "false";
  return o;
}

// Fills the runtime select: the served hosts, then the others in a group of their own. The
// first served host is picked unless keep names another known host.
export async function fillHosts(select, keep) {
  const served = await servedHosts();
  select.textContent = "";
  const mine = document.createElement("optgroup");
  mine.label = served.size ? "Served by this daemon" : "No runtime is served by this daemon";
  const others = document.createElement("optgroup");
  others.label = "Not served by this daemon (no registration for them)";
  kHosts.forEach(([id, label]) => {
    (served.has(id) ? mine : others).appendChild(option(id, label, served.has(id)));
  });
  if (served.size) select.appendChild(mine);
  select.appendChild(others);
  if (keep && knownHost(keep)) select.value = keep;
  else if (served.size) select.value = [...served][0];
  return served;
}
