"use strict";

// The dashboard page: waits for the gateway's readiness, starts each goal in a continuity session
// of its own (a session binds one root goal) and lists the goals of every session it opened.
//
// The sessions it opened are kept in a cookie: browsers key cookies by host, not by port, so the
// list outlives a reload, a new tab and a daemon restarted on another loopback port. The cookie
// holds session ids only, sealed with the page's key (cookies.js): another loopback page can
// neither read them nor plant any. It can write an old value of it back, though: the list is
// also kept in this origin's local storage, and the page lists both, so a value written back
// never hides a session started since.

var state = { workspace: "", agent: "" };

var kSessionCookie = "vantorel_dashboard_sessions";
var kMaxSessions = 64;
var kMaxSessionText = 3000;  // the most a cookie of the page holds (cookies.js)
var kSessionPattern = /^[A-Za-z0-9._:-]{8,160}$/;

// A failed fetch: the daemon is not there (stopped, or another port).
function Unavailable() {}

function newKey() {
  return window.crypto.randomUUID();
}

// The goal panel's status line; a refusal (error true) is styled as an error.
function setStatus(text, error) {
  var line = document.getElementById("status");
  line.textContent = text;
  if (error) line.dataset.error = text;
  else delete line.dataset.error;
}

var kShownGoals = 3;  // the goals listed before "Show all"
var goalView = { all: false };

function token() {
  return window.sessionStorage.getItem("desktopToken") || "";
}

// The page's sealed cookies (cookies.js, a module the agent side loads): once they are open.
function cookiesOpened() {
  if (window.dashboardCookies) return window.dashboardCookies.open();
  return new Promise(function (resolve) {
    window.addEventListener("dashboard-cookies", function () {
      resolve(window.dashboardCookies.open());
    }, { once: true });
  });
}

var kLocalSessions = "dashboardSessions";

function localSessions() {
  try {
    var kept = JSON.parse(window.localStorage.getItem(kLocalSessions) || "null");
    return Array.isArray(kept) ? kept.filter(function (id) {
      return typeof id === "string" && kSessionPattern.test(id);
    }) : [];
  } catch (err) {
    return [];
  }
}

// The sessions this browser opened, oldest first: those this origin keeps, then those only the
// cookie names (opened on another link of the daemon).
function storedSessions() {
  var ids = [];
  var value = window.dashboardCookies ? window.dashboardCookies.read(kSessionCookie) : "";
  localSessions().concat(value.split(",")).forEach(function (id) {
    if (kSessionPattern.test(id) && ids.indexOf(id) < 0) ids.push(id);
  });
  return ids.slice(-kMaxSessions);
}

function writeSessions(ids) {
  var kept = ids.slice(-kMaxSessions);
  try {
    window.localStorage.setItem(kLocalSessions, JSON.stringify(kept));
  } catch (err) {
    // The cookie alone keeps them.
  }
  if (!window.dashboardCookies) return;
  // As many of the newest as the cookie holds.
  while (kept.length && kept.join(",").length > kMaxSessionText) kept = kept.slice(1);
  window.dashboardCookies.write(kSessionCookie, kept.join(","), 31536000);
}

function keepSession(id) {
  var ids = storedSessions().filter(function (s) { return s !== id; });
  ids.push(id);
  writeSessions(ids.slice(-kMaxSessions));
  window.dispatchEvent(new Event("dashboard-sessions"));
}

function forgetSession(id) {
  writeSessions(storedSessions().filter(function (s) { return s !== id; }));
}

function bridgeHeaders(session, key) {
  var headers = {
    "X-Vantorel-Desktop-Token": token(),
    "X-Vantorel-Bridge-Client": "dashboard-v1"
  };
  if (session) headers["X-Vantorel-Bridge-Session"] = session;
  if (key) headers["Idempotency-Key"] = key;
  return headers;
}

// The status and JSON body of a request; throws Unavailable when nothing answered.
async function readJSON(path, options) {
  var response;
  try {
    response = await fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
  } catch (err) {
    throw new Unavailable();
  }
  var body = {};
  try {
    body = await response.json();
  } catch (err) {
    body = {};
  }
  return { status: response.status, body: body };
}

function bridge(path, method, session, body, key) {
  var options = { method: method, headers: bridgeHeaders(session, key) };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(Object.assign({
      expected_workspace_id: state.workspace,
      expected_agent_id: state.agent
    }, body));
  }
  return readJSON("/continuity-api" + path, options);
}

// The bridge's refusal in the page's words (words.js, which the agent side's module hands this
// script as window.dashboardRefusal once it has loaded).
function refusal(answer) {
  if (typeof window.dashboardRefusal === "function") return window.dashboardRefusal(answer);
  if (answer.body && typeof answer.body.detail === "string" && answer.body.detail) {
    return answer.body.detail;
  }
  return "The daemon refused it.";
}

function goalItem(goal, session) {
  var item = document.createElement("li");
  item.dataset.goalId = goal.goal_id;
  var title = document.createElement("span");
  title.className = "goal-title";
  title.textContent = goal.title;
  var status = document.createElement("span");
  status.className = "goal-status";
  status.textContent = goal.status;
  item.appendChild(title);
  item.appendChild(status);
  var criteria = document.createElement("ul");
  criteria.className = "criteria";
  (goal.criteria || []).forEach(function (c) {
    var line = document.createElement("li");
    line.textContent = c.description + " (" + c.status + ")";
    criteria.appendChild(line);
  });
  item.appendChild(criteria);
  item.appendChild(goalActions(goal, session));
  return item;
}

function button(text, onClick) {
  var b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

// Continue and update of one goal, in the session it was listed for. An update names the
// versions the goal was listed at, so a goal changed meanwhile is refused, not overwritten.
function goalActions(goal, session) {
  var box = document.createElement("div");
  box.className = "goal-actions";
  var form = document.createElement("div");
  form.className = "goal-edit";
  form.hidden = true;
  var title = document.createElement("input");
  title.value = goal.title;
  title.maxLength = 300;
  title.setAttribute("aria-label", "Title");
  var criteria = document.createElement("input");
  criteria.value = (goal.criteria || []).map(function (c) { return c.description; }).join("; ");
  criteria.maxLength = 1000;
  criteria.setAttribute("aria-label", "Criteria, separated by semicolons");
  form.appendChild(title);
  form.appendChild(criteria);
  form.appendChild(button("Save", function () { updateGoal(goal, session, title.value, criteria.value); }));
  box.appendChild(button("Continue", function () { continueGoal(goal, session); }));
  box.appendChild(button("Update", function () { form.hidden = !form.hidden; }));
  box.appendChild(form);
  return box;
}

async function continueGoal(goal, session) {
  try {
    var done = await bridge("/v1/commands/continue", "POST", session, { goal_id: goal.goal_id },
                            newKey());
    await listGoals();
    var continued = done.status === 200 || done.status === 201;
    setStatus(continued ? "Continued: " + goal.title : refusal(done), !continued);
  } catch (err) {
    reportFailure(err);
  }
}

async function updateGoal(goal, session, title, criteriaText) {
  var known = {};
  (goal.criteria || []).forEach(function (c) { known[c.description] = c.criterion_id; });
  var criteria = criteriaOf(criteriaText).map(function (d, i) {
    return { criterion_id: known[d] || "new-" + i, description: d };
  });
  if (criteria.length === 0) {
    setStatus(kNoCriteria, true);
    return;
  }
  var body = { goal_id: goal.goal_id, criteria: criteria,
               expected_goal_version: goal.goal_version,
               expected_stream_version: goal.stream_version };
  if (title.trim() && title.trim() !== goal.title) body.title = title.trim();
  try {
    var done = await bridge("/v1/commands/update_goal", "POST", session, body, newKey());
    await listGoals();
    var updated = done.status === 200 || done.status === 201;
    setStatus(updated ? "Updated: " + (body.title || goal.title) : refusal(done), !updated);
  } catch (err) {
    reportFailure(err);
  }
}

// Every goal of the sessions this browser opened, oldest session first. A session the Core no
// longer knows (a restore of an older database) is forgotten.
async function listGoals() {
  var items = [];
  var sessions = storedSessions();
  for (var i = 0; i < sessions.length; i++) {
    var goals = await bridge("/v1/goals", "GET", sessions[i]);
    if (goals.status === 404) {
      forgetSession(sessions[i]);
      continue;
    }
    if (goals.status !== 200) throw new Error(refusal(goals));
    (goals.body.items || []).forEach(function (g) { items.push([g, sessions[i]]); });
  }
  var list = document.getElementById("goals");
  list.textContent = "";
  // The newest goals first; beyond a few, the others behind "Show all".
  items.reverse();
  var shown = goalView.all ? items : items.slice(0, kShownGoals);
  shown.forEach(function (g) { list.appendChild(goalItem(g[0], g[1])); });
  var more = document.getElementById("goals-more");
  more.hidden = items.length <= kShownGoals;
  more.textContent = goalView.all ? "Show the newest " + kShownGoals + " goals only"
                                  : "Show all " + items.length + " goals";
  window.dispatchEvent(new Event("dashboard-goals"));
}

function criteriaOf(text) {
  return text.split(";").map(function (c) { return c.trim(); })
    .filter(function (c) { return c; });
}

var kNoCriteria = "Give the goal at least one criterion (several are separated by semicolons).";

async function startGoal(title, criteria) {
  var created = await bridge("/v1/sessions", "POST", "", {}, newKey());
  if (created.status !== 200 && created.status !== 201) return refusal(created);
  var session = created.body.session.session.session_id;
  var started = await bridge("/v1/commands/start_goal", "POST", session,
    { title: title, description: title, criteria: criteria, constraints: [], tags: [] },
    newKey());
  if (started.status !== 200 && started.status !== 201) return refusal(started);
  keepSession(session);
  // The goal's session is the one the Turn panel works in now.
  window.dispatchEvent(new CustomEvent("dashboard-session-started", { detail: session }));
  return "Started: " + started.body.result.title;
}

function reportFailure(err) {
  if (err instanceof Unavailable) {
    setStatus("Daemon unavailable", true);
  } else {
    setStatus(err && err.message ? err.message : "Unavailable", true);
  }
}

async function onSubmit(event) {
  event.preventDefault();
  var controls = document.getElementById("controls");
  if (controls.disabled) return;
  var title = document.getElementById("title").value.trim();
  if (!title) return;
  var criteria = criteriaOf(document.getElementById("criteria").value);
  if (criteria.length === 0) {
    setStatus(kNoCriteria, true);
    document.getElementById("criteria").focus();
    return;
  }
  controls.disabled = true;
  window.dispatchEvent(new Event("dashboard-goal-starting"));
  try {
    var message = await startGoal(title, criteria);
    await listGoals();
    setStatus(message, !message.startsWith("Started: "));
    if (message.startsWith("Started: ")) {
      document.getElementById("title").value = "";
      document.getElementById("criteria").value = "";
    }
  } catch (err) {
    reportFailure(err);
  } finally {
    controls.disabled = false;
  }
}

async function main() {
  // The form never submits itself, even before the page is ready.
  document.getElementById("start").addEventListener("submit", onSubmit);
  document.getElementById("goals-more").addEventListener("click", function () {
    goalView.all = !goalView.all;
    listGoals().catch(reportFailure);
  });
  if (!token()) {
    setStatus("No desktop token: open the dashboard link the daemon printed (ORIGIN/#token=TOKEN).");
    return;
  }
  await dashboardReady();
}

// Reads the daemon's readiness and the goal list; "Ready: WORKSPACE" once both are there (the
// agent side calls it again when the daemon is back after it stopped answering).
async function dashboardReady() {
  try {
    var ready = await readJSON("/ready", { headers: { "X-Vantorel-Desktop-Token": token() } });
    if (ready.status === 401 || ready.status === 403) {
      setStatus("The desktop token was refused: open the dashboard link the daemon printed.");
      return;
    }
    if (ready.status !== 200) {
      setStatus("Not ready");
      return;
    }
    state.workspace = ready.body.workspace_id;
    state.agent = ready.body.agent_id;
    await cookiesOpened();
    await listGoals();
    document.getElementById("controls").disabled = false;
    setStatus("Ready: " + state.workspace);
    document.getElementById("status-help").textContent = "“" + state.workspace + "” is the " +
      "workspace this daemon keeps goals for (in its Core database); each goal started here " +
      "gets a session of its own, listed under Sessions.";
  } catch (err) {
    reportFailure(err);
  }
}

main();
