// Quelmo dashboard: the Versions tab of the switch view, the history of its configuration.
//
// Each good backup that changed the configuration is a version (GET /api/switch/<ip>/versions:
// newest first, with the last time a backup found it unchanged); everyone sees the list. Like
// backups, the texts are for operators and up: any two versions can be compared
// (…/versions/diff?from=&to=) and any one read (…/versions/<id>) with its secrets replaced by
// the server; administrators may ask for them ("Show secrets": ?raw=1) and load a version into
// the switch over SSH (…/versions/<id>/restore). The switch's backup method (GET/POST
// …/backup_method) is TFTP, SSH capture or the default set on the Backups page; administrators
// change it, and it is not shown while the server offers no choice. The list is read again
// when the live stream reports a new version of this switch.

import { allowWhen, canOperate, isAdmin } from '../../access.js';
import { api, apiText, el, errorParagraph, openDialog, showMessage } from '../../ui.js';
import { METHOD_LABELS, latestOnly, lineCounts, reloadOnNewVersion } from './history_parts.js';
import { diffView, loginField, showRestoreOutcome, showSecretsToggle } from './switch_backups.js';

/** The columns; the first two pick the versions to compare, for those who may read them. */
const COLUMNS = ['From', 'To', 'Time', 'Trigger', 'Cause', 'Lines', ''];

export async function renderVersionsTab(container, ip) {
  const readsTexts = canOperate();
  const path = `/api/switch/${encodeURIComponent(ip)}`;
  const lastChecked = el('p', { class: 'muted', id: 'versions-checked' });
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const consolePanel = el('pre', { class: 'console', id: 'version-console', hidden: true });
  const list = el('div', { id: 'versions' });
  const compare = el('button', { type: 'button', class: 'button', id: 'compare-versions', text: 'Compare', disabled: true });
  const diffArea = el('div', { id: 'version-diff-area' });
  const textTitle = el('h3');
  const textPanel = el('pre', { class: 'console', id: 'version-text' });
  const textProblem = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
  let raw = false;
  let viewing = null;
  const secrets = showSecretsToggle('version-secrets', (checked) => {
    raw = checked;
    if (viewing) showText(viewing);
  });
  const textArea = el(
    'div',
    { id: 'version-text-area', hidden: true },
    el('div', { class: 'card-header' }, textTitle, secrets),
    textProblem,
    textPanel,
  );
  const method = methodChoice(path);

  container.replaceChildren(
    el('h2', { text: 'Configuration history' }),
    el('p', { class: 'muted', text: 'Every backup that finds the configuration changed keeps it as a new version. Pick two versions to see what changed between them.' }),
    method.node,
    lastChecked,
    status,
    consolePanel,
    list,
    readsTexts
      ? el('div', { class: 'toolbar' }, compare)
      : el('p', { class: 'muted', text: 'Reading and comparing versions is for operators and administrators.' }),
    diffArea,
    textArea,
  );

  /**
   * The ids to compare: the two newest until the user picks others, which are kept across
   * reloads while those versions exist.
   */
  let from = null;
  let to = null;
  let picked = false;

  function showVersions(answer) {
    const versions = answer.versions;
    lastChecked.textContent = answer.last_checked
      ? `Last checked ${answer.last_checked}.`
      : 'Not checked yet: no backup of this switch was recorded.';
    const known = (id) => versions.some((v) => v.id === id);
    if (!picked || !known(from) || !known(to)) {
      to = versions[0]?.id ?? null;
      from = versions[1]?.id ?? to;
    }
    compare.disabled = versions.length < 2;
    compare.title = versions.length < 2 ? 'Needs two versions of this switch.' : 'Show what changed from the one picked as From to the one picked as To.';
    if (!versions.length) {
      list.replaceChildren(el('p', { class: 'muted', id: 'versions-empty', text: 'No versions yet: the first good backup of this switch becomes its first version.' }));
      return;
    }
    list.replaceChildren(
      el(
        'div',
        { class: 'table-wrap' },
        el(
          'table',
          { class: 'table table-compact', id: 'versions-table' },
          el('thead', {}, el('tr', {}, COLUMNS.slice(readsTexts ? 0 : 2).map((h) => el('th', { scope: 'col', text: h })))),
          el('tbody', {}, versions.map(versionRow)),
        ),
      ),
    );
  }

  function pick(name, version, current, onPick) {
    return el('input', {
      type: 'radio',
      name,
      value: version.id,
      checked: version.id === current,
      attrs: { 'aria-label': `${name === 'version-from' ? 'From' : 'To'} ${version.time}` },
      on: {
        change: () => {
          picked = true;
          onPick(version.id);
        },
      },
    });
  }

  function versionRow(version) {
    const facts = [
      el('td', { class: 'nowrap', text: version.time }),
      el('td', { text: version.trigger }),
      el('td', { class: 'cell-message', text: version.cause }),
      el('td', { class: 'nowrap' }, lineCounts(version.added, version.removed)),
    ];
    if (!readsTexts) return el('tr', { dataset: { id: version.id } }, facts, el('td'));
    const view = el('button', { type: 'button', class: 'button button-small', text: 'View', on: { click: () => showText(version) } });
    const restoreButton = allowWhen(
      el('button', { type: 'button', class: 'button button-small button-danger', text: 'Restore this version', on: { click: () => restore(version) } }),
      isAdmin(),
    );
    return el(
      'tr',
      { dataset: { id: version.id } },
      el('td', {}, pick('version-from', version, from, (id) => (from = id))),
      el('td', {}, pick('version-to', version, to, (id) => (to = id))),
      facts,
      el('td', { class: 'cell-actions' }, view, ' ', restoreButton),
    );
  }

  const load = latestOnly(() => api(`${path}/versions`), showVersions);
  async function reload() {
    try {
      await load();
    } catch (err) {
      list.replaceChildren(errorParagraph(err.message));
    }
  }

  async function showDiff() {
    try {
      const query = new URLSearchParams({ from, to });
      diffArea.replaceChildren(diffView(await api(`${path}/versions/diff?${query}`), { id: 'version-diff', sameId: 'version-diff-same' }));
    } catch (err) {
      diffArea.replaceChildren(errorParagraph(err.message));
    }
  }

  const loadText = latestOnly(
    (version) => apiText(`${path}/versions/${encodeURIComponent(version.id)}${raw ? '?raw=1' : ''}`),
    (text) => {
      textPanel.textContent = text;
      showMessage(textProblem, 'error', '');
    },
  );
  async function showText(version) {
    viewing = version;
    textTitle.textContent = `Version of ${version.time}`;
    textArea.hidden = false;
    try {
      await loadText(version);
    } catch (err) {
      textPanel.textContent = '';
      showMessage(textProblem, 'error', err.message);
    }
  }

  async function restore(version) {
    const stacked = { inline: false };
    const username = loginField('User', 'username', 'text', 'username', stacked);
    const password = loginField('Password', 'password', 'password', 'current-password', stacked);
    const enable = loginField('Enable secret', 'enable_password', 'password', 'off', stacked);
    const done = await openDialog({
      title: 'Restore configuration',
      body: [
        el('p', { text: `Load the version of ${version.time} into the running configuration of ${ip}? The switch merges it into the configuration it runs now.` }),
        username.label,
        password.label,
        enable.label,
      ],
      submitLabel: 'Restore',
      danger: true,
      onSubmit: () =>
        api(`${path}/versions/${encodeURIComponent(version.id)}/restore`, {
          method: 'POST',
          body: { username: username.input.value, password: password.input.value, enable_password: enable.input.value },
        }),
    });
    if (!done) return;
    consolePanel.hidden = !done.output;
    consolePanel.textContent = done.output || '';
    if (showRestoreOutcome(status, done, ip)) status.append(' The recorded host key can be forgotten on the Backups tab.');
  }

  compare.addEventListener('click', showDiff);
  reloadOnNewVersion(container, ip, reload);
  await Promise.all([reload(), method.load()]);
}

/**
 * The switch's backup method: a choice administrators change at once, and the method it
 * comes to. Returns { node, load() }.
 */
function methodChoice(path) {
  const select = allowWhen(
    el(
      'select',
      { id: 'backup-method', name: 'method' },
      el('option', { value: 'default', text: 'Default' }),
      Object.entries(METHOD_LABELS).map(([value, text]) => el('option', { value, text })),
    ),
    isAdmin(),
  );
  const effective = el('span', { class: 'muted', id: 'backup-method-effective' });
  const problem = el('p', { class: 'message', hidden: true, attrs: { role: 'alert' } });
  const show = (answer) => {
    select.value = answer.method;
    effective.textContent =
      answer.method === 'default' ? `Backups use the default, ${METHOD_LABELS[answer.effective] ?? answer.effective}.` : '';
  };
  const load = async () => {
    try {
      show(await api(`${path}/backup_method`));
      node.hidden = false;
      showMessage(problem, 'error', '');
    } catch (err) {
      // Not found: this server backs up by TFTP only and offers no choice.
      if (err.status === 404) node.hidden = true;
      else showMessage(problem, 'error', err.message);
    }
  };
  select.addEventListener('change', async () => {
    try {
      await api(`${path}/backup_method`, { method: 'POST', body: { method: select.value } });
    } catch (err) {
      showMessage(problem, 'error', err.message);
      return;
    }
    await load();
  });
  const node = el(
    'div',
    { hidden: true },
    el('div', { class: 'toolbar' }, el('label', { class: 'label-inline' }, 'Backup method', select), effective),
    problem,
  );
  return { node, load };
}
