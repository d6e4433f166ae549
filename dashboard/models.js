// A connected runtime's models: the runtime's current model (it leads the daemon's list: the one
// its user configured) picked first, the others behind a filter box and collapsed beyond the
// first few, and the modes shown once when every model offers the same ones. The Model select
// of the prompt holds the models the filter matches (and always the picked one).
//
// Model ids and labels come from the runtime: they are put in the page as text only.

const kShown = 5;  // the models listed under the current one before "Show all"

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function $(id) {
  return document.getElementById(id);
}

function nameOf(m) {
  return m.label || m.id;
}

function modeIds(m) {
  if (Array.isArray(m.mode_options) && m.mode_options.length) {
    return m.mode_options.map((o) => o.id);
  }
  return Array.isArray(m.modes) ? m.modes : [];
}

function modeLabels(m) {
  if (Array.isArray(m.mode_options) && m.mode_options.length) {
    return m.mode_options.map((o) => o.label || o.id);
  }
  return Array.isArray(m.modes) ? m.modes : [];
}

// Whether every model offers the same modes (in the same order).
export function sameModes(models) {
  if (models.length < 2) return true;
  const first = modeIds(models[0]).join("\n");
  return models.every((m) => modeIds(m).join("\n") === first);
}

// The models whose label or id holds every word of the filter (case folded).
export function matching(models, filter) {
  const words = filter.toLowerCase().split(/\s+/).filter((w) => w);
  if (!words.length) return models;
  return models.filter((m) => {
    const name = (nameOf(m) + " " + m.id).toLowerCase();
    return words.every((w) => name.includes(w));
  });
}

const view = { models: [], expanded: false, onPick: null };

function modelRow(m, current, shared) {
  const item = el("li", "model" + (current ? " model-current" : ""));
  item.dataset.model = m.id;
  const pick = el("button", "link model-label", nameOf(m));
  pick.type = "button";
  // A name stays on one line (cut with an ellipsis where the panel is narrower): all of it here.
  pick.title = nameOf(m) === m.id ? m.id : nameOf(m) + " (" + m.id + ")";
  pick.addEventListener("click", () => choose(m.id));
  item.appendChild(pick);
  if (current) item.appendChild(el("span", "muted", " (the runtime's current model)"));
  const modes = modeLabels(m);
  if (!shared && modes.length) item.appendChild(el("span", "muted", " modes: " + modes.join(", ")));
  return item;
}

function choose(id) {
  const select = $("model");
  if (![...select.options].some((o) => o.value === id)) {
    $("model-filter").value = "";
    render();
  }
  select.value = id;
  if (view.onPick) view.onPick();
  render();
}

// Fills the model select with the models the filter keeps, the picked one always among them.
function fillSelect(kept) {
  const select = $("model");
  const picked = select.value || (view.models[0] ? view.models[0].id : "");
  select.textContent = "";
  const ids = new Set(kept.map((m) => m.id));
  view.models.forEach((m) => {
    if (!ids.has(m.id) && m.id !== picked) return;
    const option = el("option", "", nameOf(m));
    option.value = m.id;
    select.appendChild(option);
  });
  if ([...select.options].some((o) => o.value === picked)) select.value = picked;
}

function render() {
  const list = $("runtime-models");
  const filter = $("model-filter");
  const more = $("models-more");
  const modes = $("runtime-modes");
  list.textContent = "";
  modes.textContent = "";
  const models = view.models;
  filter.hidden = models.length <= 1;
  more.hidden = true;
  if (!models.length) {
    fillSelect([]);
    return;
  }
  const shared = sameModes(models);
  const sharedModes = modeLabels(models[0]);
  if (shared && sharedModes.length) {
    modes.textContent = (models.length > 1 ? "Modes (every model): " : "Modes: ") +
      sharedModes.join(", ");
  }
  const rest = models.slice(1);
  const kept = matching(rest, filter.value);
  fillSelect([models[0], ...kept]);
  list.appendChild(modelRow(models[0], true, shared));
  const shown = view.expanded ? kept : kept.slice(0, kShown);
  shown.forEach((m) => list.appendChild(modelRow(m, false, shared)));
  if (rest.length) {
    filter.placeholder = "Filter the " + rest.length + " other model" +
      (rest.length === 1 ? "" : "s") + " by name";
  }
  if (kept.length > kShown) {
    more.hidden = false;
    more.textContent = view.expanded ? "Show fewer models"
      : "Show all " + kept.length + " matching models";
  } else if (filter.value.trim() && !kept.length) {
    list.appendChild(el("li", "muted", "No other model matches “" + filter.value.trim() + "”."));
  }
}

// Shows models (the daemon's list for the connected runtime, its current model first); onPick
// runs when the user picks a model from the list.
export function showModels(models, onPick) {
  const same = view.models.length === models.length &&
    view.models.every((m, i) => m.id === models[i].id);
  view.models = models;
  view.onPick = onPick;
  if (!same) {
    view.expanded = false;
    $("model-filter").value = "";
    $("model").value = "";
  }
  render();
}

export function initModels() {
  $("model-filter").addEventListener("input", () => {
    view.expanded = false;
    render();
    if (view.onPick) view.onPick();
  });
  $("models-more").addEventListener("click", () => {
    view.expanded = !view.expanded;
    render();
  });
}
