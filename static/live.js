// Quelmo dashboard: the live event stream (GET /api/events), one for the whole page.
//
// Owns the one EventSource of the page and the "live" indicator in the header. The server
// sends a "poll" event ({switch, summary}) each time a poll ends and an "alerts" event
// ({active_alerts}) each time an alert fires, recovers or is acknowledged, and a "timeline"
// event ({events}) with each batch of timeline events stored. Views subscribe with
// onLive(); their periodic refresh stays the fallback and slows down while the stream is open
// (liveRefresh()).
//
// The server ends every stream after a while and EventSource opens a new one by itself;
// whatever happened in between is read again when it opens (the "open" handler). A refusal
// (too many streams, an ended session) stops an EventSource for good: the views then refresh
// every few seconds and a new stream is tried after RETRY_AFTER_REFUSAL_MS.

import { api, autoRefresh } from './ui.js';

const EVENTS_URL = '/api/events';
const RETRY_AFTER_REFUSAL_MS = 30_000;
/** How long a stream may take to open again before the page says it is reconnecting. */
const RECONNECT_GRACE_MS = 5_000;
/** How often a view re-reads everything while the stream keeps it up to date. */
const LIVE_PERIOD_MS = 60_000;

/** "off" before start and after stop; "connecting", "open", "reconnecting" or "refused". */
let state = 'off';
let source = null;
let retryTimer = null;
let graceTimer = null;
/** Subscriptions: { node, handlers }; dropped once their node has left the page. */
const subscriptions = new Set();

const INDICATOR_TEXTS = {
  connecting: ['Connecting…', 'Opening the live update stream.'],
  open: ['Live', 'Switch polls and alerts appear as they happen.'],
  reconnecting: ['Reconnecting…', 'The live update stream was interrupted; meanwhile the page reads the server every few seconds.'],
  refused: ['Not live', 'The server refused the live update stream; the page reads it every few seconds and tries again in 30 seconds.'],
};

/** Whether the stream is open, i.e. views learn of every poll as it ends. */
export function isLive() {
  return state === 'open';
}

/**
 * Calls `handlers` while `node` is on the page: poll(data), alerts(data) and timeline(data)
 * with the data of those events, open(openedAt) each time the stream (re)opens, state(name) on each change of
 * the stream's state. Subscriptions end by themselves once `node` has left the page.
 */
export function onLive(node, handlers) {
  subscriptions.add({ node, handlers });
}

function dispatch(kind, payload) {
  for (const subscription of [...subscriptions]) {
    if (!subscription.node.isConnected) {
      subscriptions.delete(subscription);
      continue;
    }
    try {
      subscription.handlers[kind]?.(payload);
    } catch (err) {
      console.error(`Live ${kind} handler failed:`, err);
    }
  }
}

function setState(next) {
  if (state === next) return;
  state = next;
  showIndicator();
  dispatch('state', state);
}

function showIndicator() {
  const indicator = document.getElementById('live-status');
  if (!indicator) return;
  const [text, title] = INDICATOR_TEXTS[state] ?? ['', ''];
  indicator.hidden = state === 'off';
  indicator.dataset.state = state;
  indicator.title = title;
  indicator.querySelector('.live-text').textContent = text;
}

function endGrace() {
  clearTimeout(graceTimer);
  graceTimer = null;
}

function readEvent(kind, event) {
  let data;
  try {
    data = JSON.parse(event.data);
  } catch {
    console.warn(`Unreadable live ${kind} event:`, event.data);
    return;
  }
  dispatch(kind, data);
}

function connect() {
  clearTimeout(retryTimer);
  source = new EventSource(EVENTS_URL);
  const own = source;
  source.addEventListener('open', () => {
    const openedAt = performance.now();
    endGrace();
    setState('open');
    dispatch('open', openedAt);
  });
  source.addEventListener('error', () => {
    if (own !== source) return;
    if (own.readyState !== EventSource.CLOSED) {
      // EventSource tries again by itself after the server's "retry" delay. The server ends
      // every stream after a while, so a short gap is normal: it is not shown, and the "open"
      // handlers read what it missed. The grace counts from the first failure, as each failed
      // try ends with another error.
      graceTimer ??= setTimeout(() => setState('reconnecting'), RECONNECT_GRACE_MS);
      return;
    }
    // Refused (an error status or not an event stream): this EventSource is done.
    own.close();
    source = null;
    endGrace();
    setState('refused');
    // An ended session takes the browser to the login page, as any other request would.
    api('/api/me').catch(() => {});
    retryTimer = setTimeout(connect, RETRY_AFTER_REFUSAL_MS);
  });
  source.addEventListener('poll', (event) => readEvent('poll', event));
  source.addEventListener('alerts', (event) => readEvent('alerts', event));
  source.addEventListener('timeline', (event) => readEvent('timeline', event));
  setState(state === 'off' ? 'connecting' : 'reconnecting');
}

/** Opens the stream (once logged in). Does nothing when it is already started. */
export function startLive() {
  if (state !== 'off') return;
  connect();
}

/** Closes the stream for good (before logging out). */
export function stopLive() {
  clearTimeout(retryTimer);
  endGrace();
  source?.close();
  source = null;
  setState('off');
}

/**
 * autoRefresh() of a view kept up to date by the stream: `task` runs every `periodMs` while the
 * stream is not open and every LIVE_PERIOD_MS while it is, and once more when the stream opens
 * unless the last run started after that (the events missed while it was closed are then read).
 * `handlers` are passed on to onLive(). Returns what autoRefresh() returns.
 */
export function liveRefresh(panel, periodMs, task, onError, handlers = {}) {
  let lastStarted = -Infinity;
  const refresh = autoRefresh(
    panel,
    () => (isLive() ? Math.max(periodMs, LIVE_PERIOD_MS) : periodMs),
    () => {
      lastStarted = performance.now();
      return task();
    },
    onError,
  );
  onLive(panel, {
    ...handlers,
    open: (at) => {
      if (lastStarted < at) refresh.now();
      handlers.open?.(at);
    },
    state: (name) => {
      refresh.reschedule();
      handlers.state?.(name);
    },
  });
  return refresh;
}
