// Quelmo dashboard: the throughput test of the Tools area ("#/tools/throughput").
//
// GET /api/iperf_info tells whether iperf3 is installed on the server; POST /api/iperf_run runs
// iperf3 as a client against an iperf3 server ("iperf3 -s" on the far end) and answers with
// iperf3's JSON report, summarised here: throughput each way, TCP retransmits, UDP jitter and
// loss, and the per-second intervals. The test and its answer are kept in module state, so a
// user who leaves the area while it runs comes back to the spinner, or to the result.

import { api, el, errorParagraph, formatNumber, formatPercent } from '../../ui.js';
import { ToolCard } from './tool_card.js';
import { RequestTracker, tookText } from './tool_tasks.js';
import { checkField, numberField, rawDetails, textField, toolTable } from './tool_widgets.js';

const run = new RequestTracker();

/** The tracker of the test, for the tab bar's "running" mark. */
export const iperfTracker = run;

/** "941.52 Mbit/s", "9.41 Gbit/s"; "—" when not a number. */
export function formatBitRate(bitsPerSecond) {
  const n = Number(bitsPerSecond);
  if (bitsPerSecond === null || bitsPerSecond === undefined || !Number.isFinite(n)) return '—';
  if (n >= 1e9) return `${formatNumber(n / 1e9, 2)} Gbit/s`;
  return `${formatNumber(n / 1e6, n < 1e7 ? 3 : 2)} Mbit/s`;
}

/**
 * The figures of an iperf3 JSON report as [label, text] pairs, by the protocol the report names
 * (or `protocol` when it names none).
 */
export function summarise(report, protocol) {
  const end = report?.end ?? {};
  const udp = String(report?.start?.test_start?.protocol ?? protocol).toLowerCase() === 'udp';
  const figures = [];
  if (udp) {
    const sum = end.sum ?? {};
    figures.push(['Throughput', formatBitRate(sum.bits_per_second)]);
    figures.push(['Jitter', sum.jitter_ms === undefined ? '—' : `${formatNumber(sum.jitter_ms, 3)} ms`]);
    figures.push(['Lost datagrams', `${formatNumber(sum.lost_packets)} of ${formatNumber(sum.packets)} (${formatPercent(sum.lost_percent, 2)})`]);
  } else {
    figures.push(['Sent', formatBitRate(end.sum_sent?.bits_per_second)]);
    figures.push(['Received', formatBitRate(end.sum_received?.bits_per_second)]);
    figures.push(['Retransmits', formatNumber(end.sum_sent?.retransmits)]);
  }
  if (end.sum_sent_bidir_reverse || end.sum_received_bidir_reverse) {
    figures.push(['Sent, reverse direction', formatBitRate(end.sum_sent_bidir_reverse?.bits_per_second)]);
    figures.push(['Received, reverse direction', formatBitRate(end.sum_received_bidir_reverse?.bits_per_second)]);
    if (!udp) figures.push(['Retransmits, reverse direction', formatNumber(end.sum_sent_bidir_reverse?.retransmits)]);
  }
  return figures;
}

function intervalTable(report) {
  const intervals = report?.intervals ?? [];
  if (!intervals.length) return null;
  const bidir = intervals.some((i) => i.sum_bidir_reverse);
  const columns = ['Interval', bidir ? 'Forward' : 'Throughput'];
  if (bidir) columns.push('Reverse');
  const { body, wrap } = toolTable('iperf-intervals', columns);
  for (const interval of intervals) {
    const sum = interval.sum ?? {};
    body.append(
      el(
        'tr',
        {},
        el('td', { class: 'cell-number', text: `${formatNumber(sum.start, 1)}–${formatNumber(sum.end, 1)} s` }),
        el('td', { class: 'cell-number', text: formatBitRate(sum.bits_per_second) }),
        bidir ? el('td', { class: 'cell-number', text: formatBitRate(interval.sum_bidir_reverse?.bits_per_second) }) : null,
      ),
    );
  }
  return el('details', { class: 'raw-output' }, el('summary', { text: 'Intervals' }), wrap);
}

function infoLines(info) {
  if (!info.iperf3_available) {
    return [errorParagraph('iperf3 is not installed on the Quelmo server.'), info.note ? el('p', { class: 'muted', text: info.note }) : null];
  }
  return [
    el('p', { id: 'iperf-version' }, 'iperf3 on the Quelmo server: ', el('strong', { text: info.version || 'version unknown' })),
    info.note ? el('p', { class: 'muted', text: info.note }) : null,
  ];
}

export function renderIperf(container) {
  const server = textField({ label: 'Server', name: 'server', placeholder: '10.0.0.50' });
  const port = numberField({ label: 'Port', name: 'port', value: 5201, min: 1, max: 65535 });
  const duration = numberField({ label: 'Seconds', name: 'duration', value: 10, min: 1 });
  const streams = numberField({ label: 'Streams', name: 'parallel', value: 1, min: 1 });
  const protocol = el('select', { name: 'protocol' }, el('option', { value: 'tcp', text: 'TCP' }), el('option', { value: 'udp', text: 'UDP' }));
  const bandwidth = textField({ label: 'Bandwidth', name: 'bandwidth', placeholder: '100M', required: false });
  const reverse = checkField({ label: 'Reverse (server sends)', name: 'reverse' });
  const bidir = checkField({ label: 'Both directions', name: 'bidir' });
  const info = el('div', { id: 'iperf-info' }, el('p', { class: 'muted', text: 'Looking for iperf3 on the server…' }));
  const card = new ToolCard({
    id: 'iperf',
    title: 'Throughput (iperf3)',
    intro: 'Measures the throughput between the Quelmo server and an iperf3 server: TCP with retransmits, or UDP at a set bandwidth with jitter and loss.',
    above: [info],
    fields: [server, port, duration, streams, { label: el('label', { class: 'label-inline' }, 'Protocol', protocol) }, bandwidth, reverse, bidir],
    submitLabel: 'Run test',
    results: el('div', { class: 'tool-results', id: 'iperf-results' }),
  });

  // The bandwidth is a UDP setting; reverse and both directions exclude each other.
  const syncFields = () => {
    bandwidth.input.disabled = protocol.value !== 'udp';
    bandwidth.label.hidden = protocol.value !== 'udp';
  };
  protocol.addEventListener('change', syncFields);
  reverse.input.addEventListener('change', () => {
    if (reverse.input.checked) bidir.input.checked = false;
  });
  bidir.input.addEventListener('change', () => {
    if (bidir.input.checked) reverse.input.checked = false;
  });
  syncFields();

  card.onSubmit(() => {
    const body = {
      server: server.input.value.trim(),
      port: Number(port.input.value),
      duration: Number(duration.input.value),
      parallel: Number(streams.input.value),
      protocol: protocol.value,
      reverse: reverse.input.checked,
      bidir: bidir.input.checked,
    };
    if (protocol.value === 'udp' && bandwidth.input.value.trim()) body.bandwidth = bandwidth.input.value.trim();
    run.run(body, (request) => api('/api/iperf_run', { method: 'POST', body: request }));
  }, run);

  let available = true;
  function show(tracker) {
    card.submit.disabled = tracker.running || !available;
    const request = tracker.input;
    const answer = card.showRequest(tracker, (asked) => `Measuring the throughput to ${asked.server}:${asked.port} for ${asked.duration} s…`);
    if (!answer) return;
    const took = tookText(tracker.startedAt, tracker.finishedAt);
    if (!answer.success) {
      card.say(`iperf3 against ${request.server}:${request.port} failed · ${took}`, { kind: 'error' });
      card.results.replaceChildren(
        errorParagraph(answer.error || 'iperf3 failed without saying why.'),
        answer.raw ? rawDetails('iperf3 output', answer.raw, 'iperf-raw') : null,
      );
      return;
    }
    card.say(`Throughput to ${request.server}:${request.port} · ${took}`, { kind: 'success' });
    const figures = summarise(answer.data, request.protocol);
    card.results.replaceChildren(
      el('dl', { class: 'facts', id: 'iperf-summary' }, figures.flatMap(([label, text]) => [el('dt', { text: label }), el('dd', { text })])),
      intervalTable(answer.data),
      rawDetails('iperf3 JSON report', JSON.stringify(answer.data, null, 2), 'iperf-raw'),
    );
  }

  container.append(card.element);
  // Back in the area: the form holds the last test again.
  if (run.input) {
    const last = run.input;
    server.input.value = last.server;
    port.input.value = String(last.port);
    duration.input.value = String(last.duration);
    streams.input.value = String(last.parallel);
    protocol.value = last.protocol;
    bandwidth.input.value = last.bandwidth ?? '';
    reverse.input.checked = last.reverse;
    bidir.input.checked = last.bidir;
    syncFields();
  }
  run.watch(container, show);

  api('/api/iperf_info').then(
    (answer) => {
      info.replaceChildren(...infoLines(answer).filter(Boolean));
      available = Boolean(answer.iperf3_available);
      card.submit.disabled = run.running || !available;
    },
    (err) => info.replaceChildren(errorParagraph(err.message)),
  );
}
