"use strict";

function desktopHeaders() {
  var headers = { "X-Vantorel-Desktop-Token": window.sessionStorage.getItem("desktopToken") || "" };
  return headers;
}

async function readJSON(path) {
  var response = await fetch(path, { headers: desktopHeaders(), credentials: "same-origin" });
  return { status: response.status, body: await response.json() };
}

async function main() {
  var status = document.getElementById("status");
  try {
    var ready = await readJSON("/ready");
    status.textContent = ready.status === 200 ? "Ready: " + ready.body.workspace_id : "Not ready";
  } catch (err) {
    status.textContent = "Unavailable";
  }
}

main();
