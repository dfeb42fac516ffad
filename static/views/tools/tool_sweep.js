// Quelmo dashboard: the ping sweep of the Tools area ("#/tools/sweep").
//
// POST /api/ping_sweep/start starts a sweep of a network on the server; the job is polled with
// GET /api/ping_sweep/<id> every second, and its table fills in as probes finish. The job is
// followed by a JobTracker in module state (and its id in sessionStorage), so a user who leaves
// the Tools area and comes back finds the sweep still shown and updating.

import { api, el, errorParagraph } from '../../ui.js';
import { JobTracker, tookText } from './tool_tasks.js';
import { checkField, formatMs, numberField, setStatus, statusLine, textField, toolTable } from './tool_widgets.js';

const sweep = new JobTracker({
  storageKey: 'quelmo.tools.sweep',
  url: (id) => `/api/ping_sweep/${encodeURIComponent(id)}`,
});

/** Choices that outlive a visit of the area. */
const choices = { onlyAlive: false };

/** The tracker of the sweep, for the tab bar's "running" mark. */
export const sweepTracker = sweep;

function progressText(job) {
  const counts = `${job.done ?? 0} of ${job.total ?? '?'} probed, ${job.alive ?? 0} alive`;
  return `${job.network ?? ''}: ${counts}`;
}

function resultRow(host) {
  return el(
    'tr',
    { class: host.alive ? 'host-alive' : 'host-silent', dataset: { ip: host.ip } },
    el('td', { class: 'cell-mono', text: host.ip }),
    el('td', {}, el('span', { class: `badge ${host.alive ? 'status-ok' : 'badge-muted'}`, text: host.alive ? 'alive' : 'no answer' })),
    el('td', { class: 'cell-number', text: host.alive ? formatMs(host.rtt_ms) : '—' }),
    el('td', { text: host.hostname || '—' }),
    el('td', { text: host.vendor || '—' }),
  );
}

export function renderSweep(container) {
  const network = textField({ label: 'Network', name: 'network', placeholder: '10.0.0.0' });
  const prefix = numberField({ label: 'Prefix', name: 'prefix', value: 24, min: 0, max: 128 });
  const resolve = checkField({ label: 'Resolve names and vendors', name: 'resolve', checked: true });
  const submit = el('button', { type: 'submit', class: 'button button-primary', text: 'Sweep' });
  // method="post": should the script ever not run, the form's values still never reach a URL.
  const form = el('form', { class: 'toolbar tool-form', id: 'sweep-form', method: 'post' }, network.label, prefix.label, resolve.label, submit);

  const status = statusLine('sweep-status');
  const meter = el('progress', { id: 'sweep-progress', max: 1, value: 0, hidden: true });
  const error = el('div');
  const onlyAlive = checkField({ label: 'Only alive hosts', name: 'only_alive', checked: choices.onlyAlive });
  onlyAlive.input.addEventListener('change', () => {
    choices.onlyAlive = onlyAlive.input.checked;
    show(sweep);
  });
  const { body, wrap } = toolTable('sweep-results', ['Address', 'Status', 'RTT', 'Host name', 'Vendor']);
  const empty = el('p', { class: 'muted', id: 'sweep-empty', hidden: true });
  const results = el('div', { class: 'tool-results', hidden: true }, el('div', { class: 'toolbar tool-filter' }, onlyAlive.label), wrap, empty);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    error.replaceChildren();
    try {
      const answer = await api('/api/ping_sweep/start', {
        method: 'POST',
        body: { network: network.input.value.trim(), prefix: Number(prefix.input.value), resolve_vendor: resolve.input.checked },
      });
      sweep.attach(answer.job_id, { ...answer, running: true, done: 0, alive: 0, results: [] });
    } catch (err) {
      error.replaceChildren(errorParagraph(err.message));
      submit.disabled = sweep.running;
    }
  });

  function show(tracker) {
    const job = tracker.job;
    submit.disabled = tracker.running;
    if (tracker.error) error.replaceChildren(errorParagraph(tracker.error));
    else error.replaceChildren();
    if (!job) {
      setStatus(status, tracker.id ? 'Looking up the last sweep…' : '', { busy: Boolean(tracker.id) });
      meter.hidden = true;
      results.hidden = true;
      return;
    }
    if (job.running) {
      setStatus(status, `Sweeping ${progressText(job)}…`, { busy: true });
    } else {
      const took = tookText(tracker.startedAt, tracker.finishedAt);
      setStatus(status, `Sweep of ${progressText(job)}${took ? ` · ${took}` : ''}`, { kind: 'success' });
    }
    meter.hidden = !job.running;
    meter.max = Math.max(1, job.total ?? 1);
    meter.value = job.done ?? 0;

    const hosts = (job.results ?? []).filter((host) => host.alive || !choices.onlyAlive);
    body.replaceChildren(...hosts.map(resultRow));
    results.hidden = false;
    wrap.hidden = hosts.length === 0;
    empty.hidden = hosts.length !== 0;
    if (!hosts.length) {
      empty.textContent = job.running ? 'No probe has finished yet.' : choices.onlyAlive ? 'No host answered.' : 'No host was probed.';
    }
  }

  container.append(
    el(
      'div',
      { class: 'card', id: 'sweep-card' },
      el('h2', { text: 'Ping sweep' }),
      el('p', {
        class: 'muted',
        text: 'Pings every address of a network from the Quelmo server and lists those that answer. The sweep goes on while you use other areas.',
      }),
      form,
      status,
      meter,
      error,
      results,
    ),
  );
  sweep.resume();
  // Back in the area: the form names the network of the job shown.
  const shown = /^([^/]+)\/(\d+)$/.exec(sweep.job?.network ?? '');
  if (shown) [network.input.value, prefix.input.value] = [shown[1], shown[2]];
  sweep.watch(container, show);
}
