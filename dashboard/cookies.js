// What the page keeps in cookies of the loopback host. A browser keys cookies by host, not by
// port, so the page of a daemon restarted on another port finds them; but so does every other
// page on any loopback port, which can read, write and delete them at will. The page therefore
// keeps there only what it needs across ports (session ids, turn keys, a mode per runtime), each
// value sealed (AES-GCM, its cookie's name bound in) with the page's key: 32 bytes the daemon
// keeps in its state home, the same after every restart, given to this page alone (/page-key,
// behind the desktop token). A value no page of this daemon sealed reads as none, so no cookie
// another page set ever makes the page cancel, re-send, list or open anything, and no other page
// can read what the values say. The cookies' names carry an id of the key, so the daemons of
// other workspaces keep theirs apart.
//
// Reads are synchronous, from what was unsealed when the page opened them; a write is sealed and
// set in the background, in the order written.
import { call, token } from "./api.js";

// The page's cookies, by the names the page knows them by. A value the page sealed can still be
// read by another loopback page, kept, and written back later: nothing the page reads here makes
// it act on its own (cancel, re-send, pick a mode), and the lists it keeps here (sessions, turn
// keys) are read together with this origin's own copy of them, so an old value written back
// never takes anything away.
export const kCookieNames = [
  "vantorel_dashboard_sessions", "vantorel_dashboard_turns", "vantorel_dashboard_pending",
];
// The most a value may hold (bytes of UTF-8): sealed and in base64 it stays within the 4096 bytes
// a browser keeps of one cookie.
export const kMaxCookieText = 3000;
const kMaxSealed = 4000;  // characters of a sealed value read

const opened = new Map();  // name -> the value unsealed
const jar = { key: null, id: "", opening: null, writes: Promise.resolve() };

function hexBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function base64url(bytes) {
  let text = "";
  bytes.forEach((b) => { text += String.fromCharCode(b); });
  return window.btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function unbase64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  try {
    const raw = window.atob(text.replace(/-/g, "+").replace(/_/g, "/"));
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  } catch (err) {
    return null;
  }
}

function cookieName(name) {
  return name + "_" + jar.id;
}

// The raw values of the cookies named, as the browser lists them: of each name the first, and
// no more than one per name however many the host holds.
function rawCookies() {
  const wanted = new Map(kCookieNames.map((n) => [cookieName(n) + "=", n]));
  const found = new Map();
  const all = typeof document.cookie === "string" ? document.cookie : "";
  for (const entry of all.split("; ")) {
    const eq = entry.indexOf("=");
    const name = eq < 0 ? undefined : wanted.get(entry.slice(0, eq + 1));
    if (name && !found.has(name)) found.set(name, entry.slice(eq + 1));
  }
  return found;
}

async function unseal(name, sealed) {
  if (!sealed || sealed.length > kMaxSealed) return null;
  const bytes = unbase64url(sealed);
  if (!bytes || bytes.length < 12 + 16) return null;
  try {
    const plain = await window.crypto.subtle.decrypt(
      { name: "AES-GCM", iv: bytes.slice(0, 12), additionalData: new TextEncoder().encode(name) },
      jar.key, bytes.slice(12));
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch (err) {
    return null;
  }
}

async function seal(name, text) {
  const iv = window.crypto.getRandomValues(new Uint8Array(12));
  const sealed = await window.crypto.subtle.encrypt(
    { name: "AES-GCM", iv: iv, additionalData: new TextEncoder().encode(name) }, jar.key,
    new TextEncoder().encode(text));
  const out = new Uint8Array(12 + sealed.byteLength);
  out.set(iv, 0);
  out.set(new Uint8Array(sealed), 12);
  return base64url(out);
}

async function open() {
  if (!token()) return false;
  let answer;
  try {
    answer = await call("/page-key", "GET", { "X-Vantorel-Desktop-Token": token() });
  } catch (err) {
    return false;
  }
  const hex = answer.status === 200 && answer.body ? answer.body.key : "";
  if (typeof hex !== "string" || !/^[0-9a-f]{64}$/.test(hex)) return false;
  const raw = hexBytes(hex);
  const digest = new Uint8Array(await window.crypto.subtle.digest(
    "SHA-256", new TextEncoder().encode("darovidiz page cookies " + hex)));
  jar.id = Array.from(digest.slice(0, 6), (b) => b.toString(16).padStart(2, "0")).join("");
  jar.key = await window.crypto.subtle.importKey("raw", raw, "AES-GCM", false,
                                                 ["encrypt", "decrypt"]);
  const found = rawCookies();
  for (const name of kCookieNames) {
    if (opened.has(name)) continue;  // written meanwhile
    const text = await unseal(name, found.get(name));
    if (text !== null) opened.set(name, text);
  }
  return true;
}

// Reads the page's cookies again as the browser holds them now (another tab of the page may have
// written them since they were opened), once this page's own writes are set.
export async function refreshCookies() {
  if (!(await openCookies())) return;
  await jar.writes;
  const found = rawCookies();
  for (const name of kCookieNames) {
    const text = await unseal(name, found.get(name));
    if (text !== null) opened.set(name, text);
  }
}

// Opens the page's cookies (once the daemon gave the key; again after a failed try): true when
// they can be read and written.
export function openCookies() {
  if (!jar.opening) {
    jar.opening = open().then((done) => {
      if (!done) jar.opening = null;
      return done;
    });
  }
  return jar.opening;
}

// The value of the page's cookie name ("" for none, or one the page cannot unseal).
export function readCookie(name) {
  return opened.get(name) || "";
}

// Keeps text in the page's cookie name for maxAge seconds ("" or a maxAge of 0 removes it);
// text beyond kMaxCookieText is not kept.
export function writeCookie(name, text, maxAge) {
  const value = typeof text === "string" && maxAge > 0 ? text : "";
  if (new TextEncoder().encode(value).length > kMaxCookieText) return;
  if (value) opened.set(name, value);
  else opened.delete(name);
  jar.writes = jar.writes.then(async () => {
    if (!(await openCookies())) return;
    const full = cookieName(name);
    if (!value) {
      document.cookie = full + "=; path=/; max-age=0; SameSite=Strict";
      return;
    }
    document.cookie = full + "=" + (await seal(name, value)) + "; path=/; max-age=" + maxAge +
      "; SameSite=Strict";
  }).catch(() => {});
}

// Settles once every write so far is set in the browser's cookies.
export function cookiesWritten() {
  return jar.writes;
}

// For the goal list (app.js, a classic script): the same cookies, once they are open.
window.dashboardCookies = { open: openCookies, read: readCookie, write: writeCookie,
                           refresh: refreshCookies };
window.dispatchEvent(new Event("dashboard-cookies"));
