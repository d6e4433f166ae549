// The agent's permissions and questions while a turn runs: each shown as a card, answered from
// the page, and kept among the turn's activity.
import { kAskUser, noteActivity, showTasks } from "./activity.js";
import { host, ok, questionsPath, refusal, turnPath } from "./api.js";
import { $, el, kInteractionsMs, noteKeptAnswer, save, state, wire } from "./state.js";
import {
  keptForLater, kQuestionGoneWords, kQuestionWaitMs, optionWords, questionTimedOutWords,
  questionWaitWords, safeOrder,
} from "./words.js";

// What the cards of this tab ask the user now, for the turn's status line: a question (a card of
// its own, or one an ask-user permission carries), else a permission.
export function noteWaiting() {
  const question = $("questions").querySelector(".interaction.question") ||
    $("interactions").querySelector(".interaction[data-kind=ask_user]");
  const permission = $("interactions").querySelector(".interaction");
  const waiting = question ? "question" : permission ? "permission" : "";
  if (waiting === state.waiting) return;
  state.waiting = waiting;
  wire.waitingChanged();
}

// While the daemon is away the cards cannot be answered: their controls wait, saying so, and
// are given back once it answers (where the agent still waits for them).
const kCardsAway = "The daemon is not answering, so these cannot be answered now; once it " +
  "answers again, what the agent still waits for is shown here.";
export function cardsAway(away) {
  [$("interactions"), $("questions")].forEach((box) => {
    box.querySelectorAll("button, input, textarea").forEach((c) => {
      if (away && !c.disabled) {
        c.disabled = true;
        c.dataset.away = "true";
      } else if (!away && c.dataset.away) {
        c.disabled = false;
        delete c.dataset.away;
      }
    });
    const note = box.querySelector(".cards-away");
    if (!away && note) note.remove();
    if (away && !note && box.querySelector(".interaction")) {
      box.prepend(el("p", "state cards-away", kCardsAway));
    }
  });
}

export function stopInteractions() {
  window.clearTimeout(state.interactionTimer);
  state.interactionTimer = 0;
}

export function pollInteractions() {
  stopInteractions();
  state.interactionTimer = window.setTimeout(async () => {
    state.interactionTimer = 0;
    if (!state.turn || !state.lease) return;
    try {
      const listed = await host(turnPath(state.turn) + "/interactions", "GET", state.lease.host,
                                state.lease);
      // The lease refused (another browser or client took the runtime): the runtime is read
      // again at once, which lets the lease and this tab's cards go.
      if (!ok(listed) && listed.body && /lease/.test(listed.body.code || "")) {
        await wire.leaseRefused();
        if (!state.lease) return;
      }
      if (ok(listed)) showInteractions(listed.body.requests || []);
      const asked = await host(questionsPath(state.turn.session), "GET", state.lease.host,
                               state.lease);
      if (ok(asked)) showQuestions(asked.body.requests || []);
    } catch (err) {
      if (wire.failed(err, null)) return pollInteractions();
    }
    if (state.turn) pollInteractions();
  }, kInteractionsMs);
}

// The tool a permission is for: the tool its options name ("Allow always: TOOL"), else the
// agent's title of the call when that is a tool's name alone (as OpenCode titles it), else the
// "name(arguments)" or "name: arguments" form of a title, else the tool call the turn's
// progress shows running, by its title or kind.
export function toolOf(request) {
  for (const o of request.options || []) {
    const label = o.label || "";
    const colon = label.lastIndexOf(": ");
    if (colon >= 0 && label.slice(colon + 2).trim()) return label.slice(colon + 2).trim();
  }
  const title = typeof request.message === "string" ? request.message.trim() : "";
  if (/^[A-Za-z0-9_.:-]{1,200}$/.test(title)) return title;
  const named = /^([A-Za-z0-9_.-]{1,200})\s*(?:\(|:\s)/.exec(title);
  if (named) return named[1];
  const running = state.tasks.filter((t) => t.status === "running" && t.title &&
                                             !/^[{[]/.test(t.title.trim()));
  return running.length ? running[running.length - 1].title : "";
}

// The arguments a permission's title carries, as an object; none when it holds no JSON.
export function argumentsOf(request) {
  const title = typeof request.message === "string" ? request.message.trim() : "";
  const at = title.search(/[{[]/);
  if (at < 0) return null;
  try {
    const v = JSON.parse(title.slice(at).replace(/\)\s*$/, ""));
    return v && typeof v === "object" ? v : null;
  } catch (err) {
    return null;
  }
}

// A message that holds JSON is shown indented; any other text as it is.
export function readable(text) {
  if (typeof text !== "string") return "";
  const trimmed = text.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      return JSON.stringify(JSON.parse(trimmed), null, 2);
    } catch (err) {
      return text;
    }
  }
  return text;
}


// Whether a permission is for the daemon's ask-user tool: by the first word of the tool it names
// (Qwen Code titles its call "vantorel_ask_user (vantorel MCP Server)", and in its automatic mode
// sends the call's arguments alone as the request's message), its action's operation, or its
// title's first word.
export function asksUser(request) {
  if (request.kind !== "permission") return false;
  const operation = request.action && typeof request.action.operation === "string"
    ? request.action.operation : "";
  const title = typeof request.message === "string" ? request.message.trim() : "";
  const firstWord = (text) => (/^[A-Za-z0-9_.:-]{1,200}/.exec(text.trim()) || [""])[0];
  return kAskUser.test(firstWord(toolOf(request))) || kAskUser.test(operation) ||
    kAskUser.test(firstWord(title));
}

// The questions an ask-user call carries in its arguments, in the daemon's question shape;
// none when they cannot be read.
export function questionsIn(request) {
  const args = argumentsOf(request);
  const body = args && args.request && typeof args.request === "object" ? args.request : args;
  const questions = body && Array.isArray(body.questions) ? body.questions : null;
  if (!questions || !questions.length) return null;
  const ok = questions.every((q) => q && typeof q.id === "string" && typeof q.question === "string" &&
    (q.options === undefined || (Array.isArray(q.options) &&
      q.options.every((o) => o && typeof o.id === "string" && typeof o.label === "string"))));
  return ok ? questions : null;
}

// The choice that lets an ask-user call run once and changes nothing else: the runtime's plain
// "once" where it offers one beside others (Qwen Code's automatic mode offers one that also
// switches its mode), else its first one-time allow.
export function onceAllow(request) {
  const once = (request.options || []).filter((o) => o.kind === "allow_once");
  return once.find((o) => /^(proceed_)?once$/.test(o.id || "")) ||
    once.find((o) => !/switch/i.test((o.id || "") + " " + (o.label || ""))) || once[0] ||
    optionOf(request, /^allow/);
}

export function optionOf(request, pattern) {
  return (request.options || []).find((o) => pattern.test(o.kind || ""));
}

export function showInteractions(requests) {
  const box = $("interactions");
  const ids = requests.map((r) => r.id).join(",");
  if (box.dataset.ids === ids) return;
  box.dataset.ids = ids;
  box.textContent = "";
  requests.forEach((r) => {
    if (asksUser(r)) {
      box.appendChild(askUserCard(r));
      return;
    }
    if (r.kind === "permission" && state.turn) {
      const known = state.activity.find((a) => a.id === r.id);
      if (!known) {
        state.activity.push({ id: r.id, turn: state.turn.key, title: toolOf(r) || "tool call",
                             status: "waiting for permission", kind: "permission" });
        save("dashboardActivity", state.activity);
        showTasks();
      }
    }
    const card = el("div", "interaction");
    card.dataset.kind = r.kind || "";
    card.dataset.requestId = r.id;
    const tool = toolOf(r);
    card.appendChild(el("h3", "interaction-title",
                        r.kind === "permission" ? "The agent asks permission" : "The agent asks"));
    if (r.kind === "permission") {
      const line = el("p", "interaction-tool");
      line.appendChild(el("span", "muted", "Tool: "));
      line.appendChild(el("strong", "tool-name", tool || "(the runtime did not name it)"));
      card.appendChild(line);
    }
    if (r.message && r.message.trim() !== tool) {
      if (r.kind === "permission") card.appendChild(el("p", "muted", "Its call, as the runtime sent it:"));
      card.appendChild(el("pre", "interaction-message", readable(r.message)));
    } else if (r.kind === "permission") {
      // A call titled by its tool's name alone: its arguments as the turn's activity shows them.
      const call = state.tasks.slice().reverse().find((t) => t.status === "running" &&
                                                             t.title === tool && t.input);
      if (call) {
        card.appendChild(el("p", "muted", "Its arguments:"));
        card.appendChild(el("pre", "interaction-args", readable(call.input)));
      } else {
        card.dataset.needsArgs = "true";
        card.appendChild(el("p", "muted interaction-no-args",
                            "The runtime sent this request without the call's arguments."));
      }
    }
    const fields = {};
    (r.fields || []).forEach((f) => {
      const label = el("label", "field");
      label.appendChild(el("span", "", (f.label || f.id) + (f.required ? " *" : "")));
      let input;
      if (Array.isArray(f.options) && f.options.length) {
        input = el("select");
        f.options.forEach((o) => {
          const option = el("option", "", o.label || o.id || String(o));
          option.value = o.id || String(o);
          input.appendChild(option);
        });
      } else {
        input = el("input");
        input.type = f.type === "number" || f.type === "integer" ? "number" : "text";
      }
      fields[f.id] = { input: input, type: f.type };
      label.appendChild(input);
      card.appendChild(label);
    });
    // The choices for this call alone first, then those the runtime keeps for later calls, each
    // with what it does and where the runtime keeps it.
    const row = el("div", "choices");
    let later = false;
    safeOrder(r.options).forEach((o) => {
      if (keptForLater(o) && !later) {
        later = true;
        row.appendChild(el("p", "muted choices-later",
                           "Kept for later calls (the runtime remembers these):"));
      }
      const choice = el("div", "choice-row");
      const button = el("button", /^allow/.test(o.kind || "") && !keptForLater(o) ? "allow"
        : keptForLater(o) ? "always" : "reject", o.label || o.id);
      button.type = "button";
      button.dataset.option = o.id;
      button.dataset.kind = o.kind || "";
      button.addEventListener("click", () => answer(r, { action: "select", option_id: o.id }, card));
      choice.appendChild(button);
      const words = optionWords(state.lease ? state.lease.host : "", o);
      if (words) choice.appendChild(el("span", "muted option-words", words));
      row.appendChild(choice);
    });
    if ((r.fields || []).length || !(r.options || []).length) {
      const submit = el("button", "allow", "Answer");
      submit.type = "button";
      submit.addEventListener("click", () => {
        const content = {};
        Object.keys(fields).forEach((id) => {
          const { input, type } = fields[id];
          content[id] = type === "number" || type === "integer" ? Number(input.value)
            : type === "boolean" ? input.value === "true" : input.value;
        });
        answer(r, { action: "accept", content: content }, card);
      });
      const decline = el("button", "reject", "Decline");
      decline.type = "button";
      decline.addEventListener("click", () => answer(r, { action: "decline" }, card));
      row.appendChild(submit);
      row.appendChild(decline);
    }
    card.appendChild(row);
    box.appendChild(card);
  });
  noteWaiting();
}

// A permission for the daemon's ask-user tool is not a card of its own: the page shows the
// question the call carries, and one answer both lets the tool run (once) and answers its
// question when the daemon poses it. Skip refuses the call. When the call's arguments cannot be
// read, the card lets the agent ask, and its question follows as the daemon poses it.
export function askUserCard(r) {
  const questions = questionsIn(r);
  const allow = onceAllow(r);
  const reject = optionOf(r, /^reject_once$/) || optionOf(r, /^reject/);
  const skip = (card) => {
    if (reject) answer(r, { action: "select", option_id: reject.id }, card, "skipped");
    else answer(r, { action: "cancel" }, card, "skipped");
  };
  if (!questions || !allow) {
    const card = el("div", "interaction question-ahead");
    card.dataset.kind = "ask_user";
    card.dataset.requestId = r.id;
    card.appendChild(el("h3", "interaction-title", "The agent wants to ask you a question"));
    const row = el("div", "row");
    const go = el("button", "allow", "Let it ask");
    go.type = "button";
    go.disabled = !allow;
    go.addEventListener("click", () => answer(r, { action: "select", option_id: allow.id }, card));
    const no = el("button", "reject", "Skip");
    no.type = "button";
    no.addEventListener("click", () => skip(card));
    row.appendChild(go);
    row.appendChild(no);
    card.appendChild(row);
    return card;
  }
  const card = questionCard("p-" + r.id, questions, (answers) => {
    state.asking = { turn: state.turn ? state.turn.key : "", questions: questions, answers: answers };
    answer(r, { action: "select", option_id: allow.id }, card, "asking");
  }, () => skip(card));
  card.dataset.kind = "ask_user";
  card.dataset.requestId = r.id;
  return card;
}

// How a permission's answer reads among the turn's activity.
export function answeredAs(request, choice) {
  const option = (request.options || []).find((o) => o.id === choice.option_id);
  const allowed = option && /^allow/.test(option.kind || "");
  return (allowed ? "allowed" : "refused") + (option ? " (" + option.label + ")" : "");
}

// Answers request with choice. why is "asking" for an ask-user call answered with its question
// (the question's own answer follows), "skipped" for one refused from its question.
export async function answer(request, choice, card, why) {
  if (!state.turn || !state.lease) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  try {
    const done = await host(turnPath(state.turn) + "/interactions", "POST", state.lease.host,
                            state.lease, Object.assign({ request_id: request.id }, choice));
    if (!ok(done)) {
      if (why === "asking") state.asking = null;
      card.appendChild(el("p", "error", answerRefusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
      return;
    }
    if (asksUser(request)) {
      const questions = questionsIn(request) || [];
      const asked = questions.length ? "Question: " + questions.map((q) => q.question).join(" / ")
        : "Question";
      if (why === "skipped") noteActivity("ask-" + request.id, asked, "skipped");
      else if (why !== "asking") noteActivity("ask-" + request.id, asked, "asked");
    } else if (request.kind === "permission") {
      noteActivity(request.id, toolOf(request) || "tool call", answeredAs(request, choice),
                   "permission");
    }
    card.remove();
    if (why === "asking") {
      clearQuestionCards();
      $("questions").appendChild(el("p", "muted asking", "Your answer goes to the agent…"));
    }
    $("interactions").dataset.ids = "";
    showInteractions(done.body.requests || []);
  } catch (err) {
    wire.failed(err, $("turn-state"));
  }
}

// A question card: each question with its header, text, options and a free answer where it
// allows one; Submit hands the answers ({ id: { option_id?, text? } }) to onSubmit.
export function questionCard(name, questions, onSubmit, onSkip, waitedMs) {
  const card = el("div", "interaction question");
  card.appendChild(el("h3", "interaction-title", "The agent asks you"));
  const bound = state.lease ? questionWaitWords(state.lease.host, waitedMs) : "";
  if (bound) card.appendChild(el("p", "muted question-bound", bound));
  // When the agent asked, by this page's clock: a card that goes once its wait is over says so.
  if (typeof waitedMs === "number") card.dataset.askedAt = String(Date.now() - waitedMs);
  const answers = {};
  questions.forEach((q, qi) => {
    const block = el("fieldset", "field");
    block.dataset.questionId = q.id;
    if (q.header) block.appendChild(el("legend", "question-header", q.header));
    block.appendChild(el("p", "question-text", q.question));
    const given = { option: "", text: null };
    answers[q.id] = given;
    (q.options || []).forEach((o) => {
      const label = el("label", "choice");
      const radio = el("input");
      radio.type = "radio";
      radio.name = "q-" + name + "-" + qi;
      radio.value = o.id;
      radio.dataset.option = o.id;
      radio.addEventListener("change", () => {
        given.option = o.id;
        answerable();
      });
      label.appendChild(radio);
      label.appendChild(el("span", "", " " + o.label));
      if (o.description) label.appendChild(el("span", "muted", " — " + o.description));
      block.appendChild(label);
    });
    if (q.allow_free_text !== false) {
      const input = el("input", "question-free");
      input.placeholder = (q.options || []).length ? "Or write an answer" : "Your answer";
      given.text = input;
      input.addEventListener("input", answerable);
      block.appendChild(input);
    }
    card.appendChild(block);
  });
  const row = el("div", "row");
  const submit = el("button", "allow", "Submit");
  submit.type = "button";
  submit.dataset.action = "submit";
  // Submit once every question has an answer (a choice or words); Skip answers none.
  const hint = el("p", "muted question-hint", "Choose or write an answer to each question to submit.");
  function answerable() {
    const all = Object.keys(answers).every((id) => answers[id].option ||
      (answers[id].text && answers[id].text.value.trim()));
    submit.disabled = !all;
    hint.hidden = all;
  }
  submit.addEventListener("click", () => {
    const body = {};
    // A choice, a written answer, or both (the agent reads both).
    Object.keys(answers).forEach((id) => {
      const a = answers[id];
      const text = a.text ? a.text.value.trim() : "";
      const one = {};
      if (a.option) one.option_id = a.option;
      if (text) one.text = text;
      body[id] = one;
    });
    onSubmit(body);
  });
  const skip = el("button", "reject", "Skip");
  skip.type = "button";
  skip.dataset.action = "skip";
  skip.addEventListener("click", onSkip);
  row.appendChild(submit);
  row.appendChild(skip);
  card.appendChild(row);
  card.appendChild(hint);
  answerable();
  return card;
}

export function sameQuestions(a, b) {
  const texts = (qs) => (qs || []).map((q) => q.id + "\n" + q.question).join("\n\n");
  return texts(a) === texts(b);
}

// The questions whose answer is on its way.
export const answering = new Set();

export function showQuestions(requests) {
  const box = $("questions");
  const pending = requests.filter((r) => r.status === "pending" && !answering.has(r.request_id));
  // The question of an ask-user call the user answered already, with its permission.
  const given = state.asking;
  const held = given ? pending.find((r) => sameQuestions(r.questions, given.questions)) : null;
  if (held) {
    state.asking = null;
    const card = el("div", "interaction question-sent");
    answerQuestion(held, "submit", given.answers, card);
  }
  const shown = pending.filter((r) => r !== held);
  const ids = shown.map((r) => r.request_id).join(",");
  if (box.dataset.ids === ids && !held) return;
  box.dataset.ids = ids;
  // A card the daemon no longer lists, and that this tab did not answer, says why in its place.
  const listed = new Set(shown.map((r) => r.request_id));
  const gone = [];
  cardsOf(box).forEach((card) => {
    const id = card.dataset.requestId;
    if (!listed.has(id) && !answering.has(id)) gone.push(goneNote(card, timedOut(card)));
  });
  if (gone.length) explainGone(gone);
  if (!shown.length && (state.asking || held)) {
    noteWaiting();
    return;
  }
  // The cards still listed stay as they are (with what the user has begun to answer); the
  // others' places keep their notes, and the questions new to the list follow.
  const kept = new Set();
  Array.from(box.children).forEach((node) => {
    const id = node.dataset.requestId;
    if (node.matches(".question-gone")) return;
    if (node.matches(".interaction.question") && (listed.has(id) || answering.has(id))) {
      kept.add(id);
      return;
    }
    node.remove();
  });
  shown.filter((r) => !kept.has(r.request_id)).forEach((r) => {
    const card = questionCard(r.request_id, r.questions || [],
                              (answers) => answerQuestion(r, "submit", answers, card),
                              () => answerQuestion(r, "skip", {}, card), r.waited_ms);
    card.dataset.requestId = r.request_id;
    box.appendChild(card);
  });
  noteWaiting();
}

// The question cards shown in box.
function cardsOf(box) {
  return Array.from(box.querySelectorAll(".interaction.question[data-request-id]"));
}

// What the user chose or wrote on a card, not yet sent: each question's choice and words.
function draftOf(card) {
  return Array.from(card.querySelectorAll("fieldset")).map((block) => {
    const chosen = block.querySelector("input[type=radio]:checked");
    const label = chosen && chosen.parentNode.querySelector("span");
    const free = block.querySelector(".question-free");
    return [label ? label.textContent.trim() : "", free ? free.value.trim() : ""]
      .filter((t) => t).join(", ");
  }).filter((t) => t).join(" / ");
}

// The words of a card gone once the agent's own wait was over (within a few seconds of its
// end, by this page's clock), else null.
function timedOut(card) {
  const asked = Number(card.dataset.askedAt);
  const bound = state.lease ? kQuestionWaitMs[state.lease.host] : 0;
  if (!bound || !Number.isFinite(asked) || !card.dataset.askedAt) return null;
  return Date.now() - asked >= bound - 5000 ? questionTimedOutWords(state.lease.host) : null;
}

// Puts a note in card's place: words (null: filled in later; data-told marks the note once they
// are), the question it asked and what the user had begun to answer, which was not sent (or,
// with its own label, one the agent never got).
function goneNote(card, words, draftLabel = "Your answer, not sent: ") {
  const note = el("div", "interaction question-gone");
  note.dataset.requestId = card.dataset.requestId || "";
  if (words !== null) note.dataset.told = "true";
  note.appendChild(el("p", "question-gone-words", words || ""));
  const asked = Array.from(card.querySelectorAll(".question-text")).map((p) => p.textContent);
  if (asked.length) note.appendChild(el("p", "muted question-gone-asked",
                                        "Question: " + asked.join(" / ")));
  const draft = draftOf(card);
  if (draft) note.appendChild(el("p", "muted question-gone-draft", draftLabel + draft));
  card.replaceWith(note);
  return note;
}

// The words of notes whose cards went while the page followed the turn, from the turn's read:
// it runs on, is being cancelled, or ended.
async function explainGone(notes) {
  const turn = state.turn;
  const lease = state.lease;
  let words = turn ? kQuestionGoneWords.unknown : kQuestionGoneWords.ended;
  if (turn && lease) {
    try {
      const read = await host(turnPath(turn), "GET", lease.host, lease);
      if (ok(read)) {
        const running = read.body.status === "pending" || read.body.status === "accepted";
        const stopping = running && read.body.progress && read.body.progress.cancel_requested;
        words = !running ? kQuestionGoneWords.ended
          : stopping ? kQuestionGoneWords.stopping : kQuestionGoneWords.running;
      }
    } catch (err) {
      wire.failed(err, null);
    }
  }
  notes.forEach((note) => {
    const line = note.querySelector(".question-gone-words");
    if (line && !note.dataset.told) line.textContent = words;
    note.dataset.told = "true";
  });
}

// The followed turn ended: each question card still shown goes, saying so in its place; what
// else the box shows goes.
export function endQuestions() {
  const box = $("questions");
  cardsOf(box).forEach((card) => {
    if (!answering.has(card.dataset.requestId)) {
      goneNote(card, timedOut(card) || kQuestionGoneWords.ended);
    }
  });
  Array.from(box.children).forEach((node) => {
    if (!node.matches(".question-gone, .interaction.question")) node.remove();
  });
  box.dataset.ids = "";
}

// The question cards and lines of the box go; the notes of cards that went stay.
function clearQuestionCards() {
  const box = $("questions");
  Array.from(box.children).forEach((node) => {
    if (!node.matches(".question-gone")) node.remove();
  });
  box.dataset.ids = "";
}

const kAnswerNotReceivedWords = "Your answer did not reach the agent: it stopped waiting " +
  "(its time-out, or a cancel) before it read the answer. If it asks again, the question " +
  "comes back here.";

// An answer the daemon kept because the agent has not taken it yet (its process paused, say),
// while its turn runs on.
const kAnswerKeptWords = "Your answer is kept for the agent: it has not read it yet (its " +
  "process may be paused or busy), and it gets it when it goes on. Nothing more to do here; " +
  "if its turn ends first, the answer is not given.";

// The daemon's refusal of an answer, in words: a request answered or gone meanwhile says so.
function answerRefusal(done) {
  const code = done.body && done.body.code;
  if (code === "interaction_answered" || code === "question_stale_or_invalid" ||
      (done.status === 409 && !(done.body && done.body.detail))) {
    return "Not sent: this request was answered already, or is no longer pending (another tab " +
      "answered it, or the agent moved on).";
  }
  return "Not sent: " + refusal(done);
}

export async function answerQuestion(request, action, answers, card) {
  if (!state.lease || !state.session) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  answering.add(request.request_id);
  try {
    const done = await host(questionsPath(state.turn ? state.turn.session : state.session), "POST",
                            state.lease.host, state.lease,
                            { request_id: request.request_id, action: action, answers: answers });
    if (!ok(done)) {
      // The agent's call ended before it read the answer: the card goes, saying so, with what
      // the user answered (which the agent never got).
      if (done.body && done.body.code === "question_answer_not_received") {
        if (!card.parentNode) $("questions").appendChild(card);
        goneNote(card, kAnswerNotReceivedWords, "Your answer, which the agent did not get: ");
        answering.delete(request.request_id);
        noteWaiting();
        return;
      }
      card.appendChild(el("p", "error", answerRefusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
      if (!card.parentNode) $("questions").appendChild(card);
      return;
    }
    // What was asked and answered stays among the turn's activity.
    const questions = request.questions || [];
    const kept = done.body && done.body.answer_kept === request.request_id;
    const chosen = questions.map((q) => {
      const a = answers[q.id] || {};
      const option = (q.options || []).find((o) => o.id === a.option_id);
      return [option ? option.label : "", a.text || ""].filter((t) => t).join(", ");
    }).join(" / ");
    const given = action === "skip" ? "skipped"
      : (kept ? "answer kept for the agent: " : "answered: ") + chosen;
    noteActivity("question-" + request.request_id,
                 "Question: " + questions.map((q) => q.question).join(" / "), given);
    if (kept) {
      // The session keeps the answer until the turn ends, so that a turn ending before its agent
      // read it says the answer never reached it.
      if (state.turn) {
        noteKeptAnswer(state.turn.session, state.turn.key,
                       action === "skip" ? "(you skipped the question)" : chosen);
      }
      // The card's place says where the answer is, with what was answered.
      if (!card.parentNode) $("questions").appendChild(card);
      goneNote(card, kAnswerKeptWords, "Your answer, kept for the agent: ");
      $("questions").dataset.ids = "";
      answering.delete(request.request_id);
      showQuestions(done.body.requests || []);
      return;
    }
    card.remove();
    $("questions").dataset.ids = "";
    answering.delete(request.request_id);
    showQuestions(done.body.requests || []);
  } catch (err) {
    wire.failed(err, $("turn-state"));
  } finally {
    answering.delete(request.request_id);
  }
}
