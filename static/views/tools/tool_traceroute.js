// Quelmo dashboard: traceroute in the Tools area ("#/tools/traceroute").
//
// POST /api/traceroute runs traceroute on the server (up to a minute) and answers with the hops.
// The request and its answer are kept in module state, so a user who leaves the area while it
// runs comes back to the spinner, or to the result.

import { api, el, errorParagraph, plural } from '../../ui.js';
import { RequestTracker, tookText } from './tool_tasks.js';
import { formatMs, monitoredSwitchMark, rawDetails, setStatus, statusLine, textField, toolTable } from './tool_widgets.js';

const traceroute = new RequestTracker();

/** The tracker of the traceroute, for the tab bar's "running" mark. */
export const tracerouteTracker = traceroute;

function hopRow(hop) {
  if (hop.ip === '*') {
    return el(
      'tr',
      { class: 'hop-silent', dataset: { hop: String(hop.hop) } },
      el('td', { class: 'cell-number', text: String(hop.hop) }),
      el('td', { class: 'cell-mono', text: '*' }),
      el('td', { text: 'no answer' }),
      el('td', { text: '*' }),
      el('td', { text: '*' }),
      el('td'),
    );
  }
  const rtts = (hop.rtt_ms ?? []).map(formatMs).join(' · ');
  return el(
    'tr',
    { dataset: { hop: String(hop.hop), ip: hop.ip } },
    el('td', { class: 'cell-number', text: String(hop.hop) }),
    el('td', { class: 'cell-mono', text: hop.ip }),
    el('td', { text: hop.hostname && hop.hostname !== hop.ip ? hop.hostname : '—' }),
    el('td', { class: 'cell-number', text: rtts || '—' }),
    el('td', { class: 'cell-number', text: formatMs(hop.avg_rtt) }),
    el('td', {}, monitoredSwitchMark(hop.ip, hop.switch_info)),
  );
}

export function renderTraceroute(container) {
  const destination = textField({ label: 'Destination', name: 'destination', placeholder: '10.0.0.1 or a host name' });
  const submit = el('button', { type: 'submit', class: 'button button-primary', text: 'Trace route' });
  const form = el('form', { class: 'toolbar tool-form', id: 'traceroute-form', method: 'post' }, destination.label, submit);
  const status = statusLine('traceroute-status');
  const results = el('div', { class: 'tool-results', id: 'traceroute-results' });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    traceroute.run(destination.input.value.trim(), (target) =>
      api('/api/traceroute', { method: 'POST', body: { destination: target } }),
    );
  });

  function show(tracker) {
    submit.disabled = tracker.running;
    if (tracker.running) {
      setStatus(status, `Tracing the route to ${tracker.input}: this can take up to a minute…`, { busy: true });
      results.replaceChildren();
      return;
    }
    if (tracker.error) {
      setStatus(status, '');
      results.replaceChildren(errorParagraph(tracker.error.message));
      return;
    }
    const answer = tracker.result;
    if (!answer) {
      setStatus(status, '');
      results.replaceChildren();
      return;
    }
    const hops = answer.hops ?? [];
    setStatus(status, `Route to ${answer.destination}: ${plural(hops.length, 'hop')} · ${tookText(tracker.startedAt, tracker.finishedAt)}`, {
      kind: answer.error ? 'info' : 'success',
    });
    const { body, wrap } = toolTable('traceroute-hops', ['Hop', 'Address', 'Host name', 'Round trips', 'Average', 'Switch']);
    body.append(...hops.map(hopRow));
    // traceroute's own complaint (a name it cannot resolve, no route) comes with whatever it printed.
    const complaint = answer.error ? errorParagraph(`traceroute reported: ${answer.error}`) : '';
    results.replaceChildren(
      complaint,
      hops.length ? wrap : el('p', { class: 'muted', text: 'traceroute listed no hop.' }),
      rawDetails('traceroute output', answer.output, 'traceroute-raw'),
    );
  }

  container.append(
    el(
      'div',
      { class: 'card', id: 'traceroute-card' },
      el('h2', { text: 'Traceroute' }),
      el('p', {
        class: 'muted',
        text: 'The routers between the Quelmo server and a destination, with their round trips; monitored switches on the way link to their page.',
      }),
      form,
      status,
      results,
    ),
  );
  // Back in the area: the form holds the last destination again.
  if (traceroute.input) destination.input.value = traceroute.input;
  traceroute.watch(container, show);
}
