// Quelmo dashboard: traceroute in the Tools area ("#/tools/traceroute").
//
// POST /api/traceroute runs traceroute on the server (up to a minute) and answers with the hops.
// The request and its answer are kept in module state, so a user who leaves the area while it
// runs comes back to the spinner, or to the result.

import { api, el, errorParagraph, formatMs, plural } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { RequestTracker, tookText } from './tool_tasks.js';
import { hopRow, monitoredSwitchMark, rawDetails, textField, toolTable } from './tool_widgets.js';

const traceroute = new RequestTracker();

/** The tracker of the traceroute, for the tab bar's "running" mark. */
export const tracerouteTracker = traceroute;

function hopFigures(hop) {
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
  return hopRow(
    hop,
    el('td', { class: 'cell-number', text: rtts || '—' }),
    el('td', { class: 'cell-number', text: formatMs(hop.avg_rtt) }),
    el('td', {}, monitoredSwitchMark(hop.ip, hop.switch_info)),
  );
}

export function renderTraceroute(container) {
  const destination = textField({ label: 'Destination', name: 'destination', placeholder: '10.0.0.1 or a host name' });
  const card = new ToolCard({
    id: 'traceroute',
    title: 'Traceroute',
    intro: 'The routers between the Quelmo server and a destination, with their round trips; monitored switches on the way link to their page.',
    fields: [destination],
    submitLabel: 'Trace route',
    results: el('div', { class: 'tool-results', id: 'traceroute-results' }),
  });

  card.onSubmit(() => {
    traceroute.run(destination.input.value.trim(), (target) =>
      api('/api/traceroute', { method: 'POST', body: { destination: target } }),
    );
  }, traceroute);

  function show(tracker) {
    card.submit.disabled = tracker.running;
    const answer = card.showRequest(tracker, (target) => `Tracing the route to ${target}: this can take up to a minute…`);
    if (!answer) return;
    const hops = answer.hops ?? [];
    card.say(`Route to ${answer.destination}: ${plural(hops.length, 'hop')} · ${tookText(tracker.startedAt, tracker.finishedAt)}`, {
      kind: answer.error ? 'info' : 'success',
    });
    const { body, wrap } = toolTable('traceroute-hops', ['Hop', 'Address', 'Host name', 'Round trips', 'Average', 'Switch']);
    body.append(...hops.map(hopFigures));
    // traceroute's own complaint (a name it cannot resolve, no route) comes with whatever it printed.
    const complaint = answer.error ? errorParagraph(`traceroute reported: ${answer.error}`) : '';
    card.results.replaceChildren(
      complaint,
      hops.length ? wrap : el('p', { class: 'muted', text: 'traceroute listed no hop.' }),
      rawDetails('traceroute output', answer.output, 'traceroute-raw'),
    );
  }

  container.append(card.element);
  // Back in the area: the form holds the last destination again.
  if (traceroute.input) destination.input.value = traceroute.input;
  traceroute.watch(container, show);
}
