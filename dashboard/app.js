"use strict";

// The dashboard page: reads the gateway's readiness, opens (once per tab) a continuity session
// through the bridge, lists that session's goals and starts new ones.

var state = { workspace: "", agent: "", session: "" };

function newKey() {
  return window.crypto.randomUUID();
}

function desktopHeaders() {
  return { "X-Vantorel-Desktop-Token": window.sessionStorage.getItem("desktopToken") || "" };
}

function bridgeHeaders(key) {
  var headers = desktopHeaders();
  headers["X-Vantorel-Bridge-Client"] = "dashboard-v1";
  if (state.session) headers["X-Vantorel-Bridge-Session"] = state.session;
  if (key) headers["Idempotency-Key"] = key;
  return headers;
}

async function readJSON(path, options) {
  var response = await fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
  return { status: response.status, body: await response.json() };
}

function bridge(path, method, body, key) {
  var options = { method: method, headers: bridgeHeaders(key) };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(Object.assign({
      expected_workspace_id: state.workspace,
      expected_agent_id: state.agent
    }, body));
  }
  return readJSON("/continuity-api" + path, options);
}

// The session of this tab: made once under a key kept in the tab's storage, so a reload replays
// the same session.
async function openSession() {
  var key = window.sessionStorage.getItem("sessionKey");
  if (!key) {
    key = newKey();
    window.sessionStorage.setItem("sessionKey", key);
  }
  var created = await bridge("/v1/sessions", "POST", {}, key);
  if (created.status !== 200 && created.status !== 201) throw new Error("session");
  state.session = created.body.session.session.session_id;
}

async function listGoals() {
  var goals = await bridge("/v1/goals", "GET");
  var list = document.getElementById("goals");
  list.textContent = "";
  (goals.body.items || []).forEach(function (goal) {
    var item = document.createElement("li");
    item.textContent = goal.title + " (" + goal.status + ")";
    item.dataset.goalId = goal.goal_id;
    list.appendChild(item);
  });
}

async function startGoal(event) {
  event.preventDefault();
  var title = document.getElementById("title").value.trim();
  if (!title) return;
  var started = await bridge("/v1/commands/start_goal", "POST",
    { title: title, description: title, criteria: ["Done"] }, newKey());
  document.getElementById("status").textContent =
    started.status === 201 ? "Started: " + started.body.result.title : "Not started";
  await listGoals();
}

async function main() {
  var status = document.getElementById("status");
  try {
    var ready = await readJSON("/ready", { headers: desktopHeaders() });
    if (ready.status !== 200) {
      status.textContent = "Not ready";
      return;
    }
    state.workspace = ready.body.workspace_id;
    state.agent = ready.body.agent_id;
    await openSession();
    await listGoals();
    document.getElementById("start").addEventListener("submit", startGoal);
    status.textContent = "Ready: " + state.workspace;
  } catch (err) {
    status.textContent = "Unavailable";
  }
}

main();
