// Quelmo dashboard: the configuration history settings of the Backups area.
//
// Whether a new version is told by e-mail and to whom (nobody named: the alert recipients),
// and the backup method of switches that have none of their own, when the server offers a
// choice (GET/POST /api/config_history/settings). Everyone reads them; administrators change them and may
// download the whole history as a git bundle (GET /api/config_history/bundle).

import { allowWhen, isAdmin } from '../../access.js';
import { api, downloadFile, el, errorParagraph, notify, showMessage } from '../../ui.js';
import { METHOD_LABELS } from './history_parts.js';

/** "a@b, c@d" -> ["a@b", "c@d"]. */
function addressList(text) {
  return text
    .split(/[,;\s]+/)
    .map((address) => address.trim())
    .filter(Boolean);
}

/** Fills `card` with the settings; resolves once they are shown. */
export async function renderHistorySettings(card) {
  const notifyBox = allowWhen(el('input', { type: 'checkbox', name: 'notify', id: 'history-notify' }), isAdmin());
  const recipients = allowWhen(
    el('input', { type: 'text', name: 'recipients', id: 'history-recipients', placeholder: 'the alert recipients', spellcheck: false }),
    isAdmin(),
  );
  // Shown once the server names a default method: without one it backs up by TFTP only.
  const method = allowWhen(
    el(
      'select',
      { name: 'default_method', id: 'history-default-method' },
      Object.entries(METHOD_LABELS).map(([value, text]) => el('option', { value, text })),
    ),
    isAdmin(),
  );
  const message = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const form = el(
    'form',
    { class: 'form-stack', id: 'history-settings-form' },
    el('label', { class: 'label-check' }, notifyBox, 'E-mail when a configuration changes'),
    el(
      'label',
      {},
      'Recipients of those e-mails',
      recipients,
      el('span', { class: 'hint', text: 'Separate addresses with commas. Empty: the recipients of the alert e-mails.' }),
    ),
    el(
      'label',
      { hidden: true },
      'Default backup method',
      method,
      el('span', { class: 'hint', text: 'For switches without a method of their own; set one on the Versions tab of a switch.' }),
    ),
    isAdmin() ? el('div', {}, el('button', { type: 'submit', class: 'button button-primary', text: 'Save' })) : null,
    message,
  );
  const bundle = isAdmin()
    ? el('a', {
        href: '/api/config_history/bundle',
        id: 'history-bundle',
        text: 'Download history (git bundle)',
        on: {
          click: (event) => {
            event.preventDefault();
            downloadFile('/api/config_history/bundle', 'quelmo.bundle').catch((err) => notify('error', err.message));
          },
        },
      })
    : null;
  card.replaceChildren(el('h2', { text: 'Configuration history' }), form, bundle ? el('p', {}, bundle) : null);

  const methodOffered = () => !method.closest('label').hidden;
  function show(settings) {
    notifyBox.checked = settings.notify;
    recipients.value = settings.recipients.join(', ');
    const hasMethod = typeof settings.default_method === 'string';
    method.closest('label').hidden = !hasMethod;
    if (hasMethod) method.value = settings.default_method;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await api('/api/config_history/settings', {
        method: 'POST',
        body: {
          notify: notifyBox.checked,
          recipients: addressList(recipients.value),
          ...(methodOffered() ? { default_method: method.value } : {}),
        },
      });
      // What the server kept, as it stores it.
      show(await api('/api/config_history/settings'));
      showMessage(message, 'success', 'Saved.');
    } catch (err) {
      showMessage(message, 'error', err.message);
    }
  });

  try {
    show(await api('/api/config_history/settings'));
  } catch (err) {
    card.append(errorParagraph(err.message));
  }
}
