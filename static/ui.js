// Quelmo dashboard: helpers shared by the shell and every view.
//
// Owns nothing but the page-wide notice area: DOM building, the API call helpers, notices,
// modal dialogs, periodic refresh and small formatters. Views import what they need from here;
// this module imports nothing of ours.
//
// Rules every view follows:
// - All API calls go through api() (apiText() for the few text answers). It sends the browser
//   to the login page when the session has ended (401) and throws an ApiError carrying the
//   server's "error" text for any other failure; callers show that text, they never drop it.
// - Text from users or switches is inserted as text (el() children, textContent), never as
//   HTML.

// ---------------------------------------------------------------------------------------------
// DOM helpers

/**
 * Creates an element. `props` may hold: class, text (textContent), attrs (attributes),
 * on (event listeners), dataset, and any other DOM property (type, name, value, hidden...).
 * Children are nodes or strings; strings become text nodes; null, undefined and false are
 * skipped.
 */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'class') {
      node.className = value;
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'attrs') {
      for (const [name, v] of Object.entries(value)) node.setAttribute(name, v);
    } else if (key === 'on') {
      for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else {
      node[key] = value;
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

/** A paragraph showing an error text, announced to screen readers. */
export function errorParagraph(text) {
  return el('p', { class: 'message message-error', attrs: { role: 'alert' }, text });
}

/** Shows `text` in a message element with the look of `kind` ("error", "success", "info"). */
export function showMessage(target, kind, text) {
  target.className = `message message-${kind}`;
  target.textContent = text;
  target.hidden = !text;
}

/** "2024-05-01T08:00:00.123456" -> "2024-05-01 08:00:00"; empty or null -> `fallback`. */
export function formatTime(text, fallback = '—') {
  if (!text) return fallback;
  return String(text).replace('T', ' ').replace(/\.\d+$/, '');
}

// ---------------------------------------------------------------------------------------------
// API access

/** A failed API call; `message` is the server's "error" text when it sent one. */
export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

/**
 * Calls the JSON API and returns the parsed answer.
 * `body`, when given, is sent as JSON. A 401 answer means the session has ended: the browser is
 * sent to the login page and the call throws. Any other failure (network, non-2xx status)
 * throws an ApiError whose message is the server's "error" text, or a description of the
 * failure when the answer holds none.
 */
export async function api(path, { method = 'GET', body } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await send(path, init);
  const data = await readJson(response);
  if (!response.ok) throw failure(response, data, 'Request');
  return data;
}

/** GETs a text answer of the API (a configuration, say); fails like api(). */
export async function apiText(path) {
  const response = await send(path, { headers: { Accept: 'text/plain' }, credentials: 'same-origin' });
  if (!response.ok) throw failure(response, await readJson(response), 'Request');
  return response.text();
}

async function send(path, init) {
  try {
    return await fetch(path, init);
  } catch (err) {
    throw new ApiError(`The Quelmo server cannot be reached (${err.message}).`, 0);
  }
}

/**
 * The ApiError of a failed answer (`data` its parsed body, if any); a 401 also sends the browser
 * to the login page, as the session has ended.
 */
function failure(response, data, what) {
  if (response.status === 401) {
    window.location.assign('/login');
    return new ApiError('Your session has ended. Please log in again.', 401, data);
  }
  const message =
    data && typeof data.error === 'string'
      ? data.error
      : `${what} failed: ${response.status} ${response.statusText}`.trim();
  return new ApiError(message, response.status, data);
}

async function readJson(response) {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Notices and dialogs

/** Shows a notice at the corner of the page. Success notes fade; errors stay until closed. */
export function notify(kind, text) {
  const role = kind === 'error' ? 'alert' : 'status';
  const notice = el(
    'div',
    { class: `notice message message-${kind}`, attrs: { role } },
    el('span', { text }),
    el('button', {
      type: 'button',
      class: 'notice-close',
      text: '×',
      attrs: { 'aria-label': 'Dismiss' },
      on: { click: () => notice.remove() },
    }),
  );
  document.getElementById('notices').append(notice);
  if (kind !== 'error') setTimeout(() => notice.remove(), 6000);
}

/**
 * Opens a modal form. `body` holds the form's fields. On submit, `onSubmit(formData)` runs; when
 * it throws, its message is shown inside the dialog, which stays open for another try. Resolves
 * with onSubmit's result (or true) once it succeeds, or with null when the dialog is cancelled.
 */
export function openDialog({ title, body = [], submitLabel = 'OK', danger = false, onSubmit }) {
  return new Promise((resolve) => {
    const message = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
    const submit = el('button', {
      type: 'submit',
      class: danger ? 'button button-danger' : 'button button-primary',
      text: submitLabel,
    });
    const cancel = el('button', { type: 'button', class: 'button', text: 'Cancel' });
    const form = el(
      'form',
      { class: 'form-stack' },
      el('h2', { text: title }),
      body,
      message,
      el('div', { class: 'dialog-actions' }, cancel, submit),
    );
    const dialog = el('dialog', { class: 'dialog' }, form);
    let result = null;

    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(result);
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      submit.disabled = true;
      try {
        result = (await onSubmit?.(new FormData(form))) ?? true;
        dialog.close();
      } catch (err) {
        showMessage(message, 'error', err.message);
      } finally {
        submit.disabled = false;
      }
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

/**
 * Asks the user to confirm a destructive `action` (an async function). Resolves with the
 * action's result (or true) once it succeeded, null when cancelled; a failure of the action is
 * shown in the dialog, which stays open.
 */
export function confirmAction({ title, text, submitLabel, action }) {
  return openDialog({
    title,
    body: [el('p', { text })],
    submitLabel,
    danger: true,
    onSubmit: action,
  });
}

// ---------------------------------------------------------------------------------------------
// Periodic refresh

/**
 * Runs `task` at once and then every `periodMs` for as long as `panel` is on the page: the
 * refresh pauses while the browser tab is hidden (and runs at once when it shows again), and
 * ends for good once the panel has left the page (the shell replaces it on navigation). Runs
 * never overlap. A failure of `task` goes to `onError(err)`; the refresh goes on.
 * `periodMs` may be a function, asked for the period each time the next run is scheduled.
 * Returns { first, now(), soon(ms), reschedule() }: `first` resolves when the first run is
 * done; now() runs once more at once (after the run under way, if any) and resolves when that
 * run is done; soon(ms) runs once more after `ms`, besides the regular runs (for instance when
 * a poll that was just started should have finished by then); reschedule() starts the wait
 * for the next regular run again with the period as it is now.
 */
export function autoRefresh(panel, periodMs, task, onError) {
  const period = typeof periodMs === 'function' ? periodMs : () => periodMs;
  let timer = null;
  let current = null; // the run under way
  let queued = null; // the run asked for while one was under way
  let ended = false;

  function end() {
    ended = true;
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  }

  function run() {
    if (ended) return Promise.resolve();
    if (!panel.isConnected) {
      end();
      return Promise.resolve();
    }
    if (current) {
      queued ??= current.then(() => {
        queued = null;
        return run();
      });
      return queued;
    }
    clearTimeout(timer);
    current = (async () => {
      try {
        await task();
      } catch (err) {
        if (panel.isConnected) onError(err);
      }
    })().finally(() => {
      current = null;
      schedule(period());
    });
    return current;
  }

  function schedule(ms) {
    clearTimeout(timer);
    if (ended) return;
    if (!panel.isConnected) return end();
    if (!document.hidden) timer = setTimeout(run, ms);
  }

  function onVisibility() {
    if (!panel.isConnected) return end();
    if (document.hidden) clearTimeout(timer);
    else run();
  }

  document.addEventListener('visibilitychange', onVisibility);
  const first = run();
  return {
    first,
    now: run,
    soon: (ms) => setTimeout(run, ms),
    reschedule: () => {
      if (!current) schedule(period());
    },
  };
}

/**
 * Runs `fn` once, as soon as `node` has left the page (the shell replaces a view's panel on
 * navigation): the place to release what a view holds outside its own elements (charts,
 * listeners on the window).
 * REQUIRES: `node` is on the page.
 */
export function whenDetached(node, fn) {
  const observer = new MutationObserver(() => {
    if (node.isConnected) return;
    observer.disconnect();
    fn();
  });
  observer.observe(document.body, { childList: true, subtree: true });
}

// ---------------------------------------------------------------------------------------------
// Downloads

/**
 * Fetches `path` and saves the answer as a file under the name the server gives in its
 * Content-Disposition header (else `fallbackName`). Fails like api(): a 401 sends the browser to
 * the login page, any other failure throws an ApiError with the server's error text.
 */
export async function downloadFile(path, fallbackName) {
  const response = await send(path, { credentials: 'same-origin' });
  if (!response.ok) throw failure(response, await readJson(response), 'Download');
  const blob = await response.blob();
  const disposition = response.headers.get('Content-Disposition') || '';
  const named = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const link = el('a', {
    href: URL.createObjectURL(blob),
    download: named ? decodeURIComponent(named[1].trim()) : fallbackName,
    hidden: true,
  });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10_000);
}

// ---------------------------------------------------------------------------------------------
// Formatters

/** `count` followed by `singular`, or by `plural` (default: singular + "s") when not 1. */
export function plural(count, singular, pluralForm = `${singular}s`) {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}

/** A number as text, "—" when it is not a finite number. */
export function formatNumber(value, digits = 0) {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return '—';
  return n.toLocaleString('en-US', { maximumFractionDigits: digits });
}

/** A percentage as text ("12.5 %"), "—" when it is not a number. */
export function formatPercent(value, digits = 1) {
  const text = formatNumber(value, digits);
  return text === '—' ? text : `${text} %`;
}

/** A bit rate in bits per second as text in the largest fitting unit ("12.3 Mbit/s"). */
export function formatBitRate(bps) {
  const n = Number(bps);
  if (bps === null || bps === undefined || bps === '' || !Number.isFinite(n)) return '—';
  const units = [
    [1e9, 'Gbit/s'],
    [1e6, 'Mbit/s'],
    [1e3, 'kbit/s'],
  ];
  for (const [size, unit] of units) {
    if (Math.abs(n) >= size) return `${formatNumber(n / size, 1)} ${unit}`;
  }
  return `${formatNumber(n)} bit/s`;
}

/** A round-trip time in milliseconds as text ("0.42 ms"), "—" when there is none. */
export function formatMs(value) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return '—';
  const n = Number(value);
  return `${formatNumber(n, n < 10 ? 2 : 1)} ms`;
}

/** The link of a switch's detail view. */
export function switchHref(ip) {
  return `#/switches/${encodeURIComponent(ip)}`;
}
