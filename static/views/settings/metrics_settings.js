// Quelmo dashboard: the Prometheus metrics panel of the Settings area (administrators only).
//
// Prometheus scrapes GET /metrics with the token as a bearer credential. The token is read
// with GET /api/metrics/token and replaced with POST /api/metrics/token, after which the old
// one is refused. The panel shows the token masked (Show reveals it, Copy copies it), the
// scrape address and a scrape configuration to paste into prometheus.yml.

import { api, confirmAction, el, showMessage } from '../../ui.js';

/** Stands for the token while it is hidden. */
const HIDDEN_TOKEN = '<token>';

/** The target "host:port" of this server as the browser reaches it. */
function scrapeTarget() {
  const { hostname, port, protocol } = window.location;
  const host = hostname.includes(':') ? `[${hostname}]` : hostname;
  return `${host}:${port || (protocol === 'https:' ? '443' : '80')}`;
}

/** The scrape configuration for prometheus.yml, with `credentials` as the token. */
export function scrapeConfig(credentials) {
  const scheme = window.location.protocol === 'https:' ? 'https' : 'http';
  return [
    'scrape_configs:',
    '  - job_name: quelmo',
    `    scheme: ${scheme}`,
    '    metrics_path: /metrics',
    `    authorization: { type: Bearer, credentials: ${credentials} }`,
    `    static_configs: [{ targets: ['${scrapeTarget()}'] }]`,
  ].join('\n');
}

/** Copies `text` to the clipboard; falls back to selecting `input` where the API is missing. */
async function copyText(text, input) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Plain http to another host has no clipboard API: copy the selection instead.
  const type = input.type;
  input.type = 'text';
  input.select();
  const copied = document.execCommand('copy');
  input.type = type;
  if (!copied) throw new Error('The browser did not allow copying; select the token and copy it by hand.');
}

/** Appends the metrics card to `container`; resolves once the token is shown. */
export async function renderMetricsSettings(container) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' }, id: 'metrics-message' });
  const tokenInput = el('input', {
    type: 'password',
    id: 'metrics-token',
    readOnly: true,
    autocomplete: 'off',
    spellcheck: false,
    class: 'input-token',
    attrs: { 'aria-label': 'Metrics token' },
  });
  const showButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'metrics-token-show',
    text: 'Show',
    attrs: { 'aria-pressed': 'false', 'aria-controls': 'metrics-token' },
  });
  const copyButton = el('button', { type: 'button', class: 'button', id: 'metrics-token-copy', text: 'Copy' });
  const regenerateButton = el('button', {
    type: 'button',
    class: 'button button-danger',
    id: 'metrics-token-regenerate',
    text: 'Regenerate',
  });
  const scrapeUrl = el('code', { id: 'metrics-url', text: `${window.location.origin}/metrics` });
  const example = el('code', { id: 'metrics-scrape-config' });

  container.append(
    el(
      'div',
      { class: 'card', id: 'metrics-card' },
      el('h2', { text: 'Prometheus metrics' }),
      el('p', {
        class: 'muted',
        text:
          'Prometheus can read the state of every switch, the poll times and the alert counts ' +
          'from this server. It must send the token below with each request.',
      }),
      status,
      el(
        'form',
        { class: 'form-stack settings-form', on: { submit: (event) => event.preventDefault() } },
        el(
          'div',
          { class: 'field' },
          el('span', { class: 'label-text', text: 'Token' }),
          el('div', { class: 'token-row' }, tokenInput, showButton, copyButton, regenerateButton),
          el('span', {
            class: 'hint',
            text: 'Regenerating makes a new token at once; the old one stops working.',
          }),
        ),
        el('div', { class: 'field' }, el('span', { class: 'label-text', text: 'Scrape address' }), scrapeUrl),
        el(
          'div',
          { class: 'field' },
          el('span', { class: 'label-text', text: 'Example scrape configuration (prometheus.yml)' }),
          el('pre', { class: 'config-example' }, example),
        ),
      ),
    ),
  );

  let token = '';
  let shown = false;

  function show() {
    tokenInput.value = token;
    tokenInput.type = shown ? 'text' : 'password';
    showButton.textContent = shown ? 'Hide' : 'Show';
    showButton.setAttribute('aria-pressed', String(shown));
    example.textContent = scrapeConfig(shown ? token : HIDDEN_TOKEN);
  }

  showButton.addEventListener('click', () => {
    shown = !shown;
    show();
  });

  copyButton.addEventListener('click', async () => {
    try {
      await copyText(token, tokenInput);
      showMessage(status, 'success', 'The token has been copied.');
    } catch (err) {
      showMessage(status, 'error', err.message);
    }
  });

  regenerateButton.addEventListener('click', async () => {
    const answer = await confirmAction({
      title: 'Regenerate the metrics token',
      text:
        'Make a new token? The current one stops working at once: Prometheus is refused ' +
        'until its configuration holds the new token.',
      submitLabel: 'Regenerate',
      action: () => api('/api/metrics/token', { method: 'POST' }),
    });
    if (!answer) return;
    token = answer.token;
    show();
    showMessage(status, 'success', 'A new token has been made. Put it in the Prometheus configuration.');
  });

  try {
    token = (await api('/api/metrics/token')).token;
    show();
  } catch (err) {
    showMessage(status, 'error', `The metrics token could not be read: ${err.message}`);
    for (const button of [showButton, copyButton, regenerateButton]) button.disabled = true;
  }
}
