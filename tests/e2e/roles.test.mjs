// The dashboard by role, in Chromium against the real server: a viewer monitors, an operator
// also acts, an administrator also manages; none of them meets a control the server would
// refuse. Then the Users page's roles, one's own password and the audit log.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { exactText, launchBrowser, logIn, startQuelmo, startSimSwitch } from './harness.mjs';

const IP = '127.0.0.207';
const BACKUPS = ['127_0_0_207_running_20261214_150405.cfg', '127_0_0_207_running_20261213_150405.cfg'];
const SECRET = '$1$roles$abcdefghijkl';
const ACCOUNTS = { viewer: 'Viewer-pass1', user: 'Operat0r-pass', admin: null };

/**
 * What each role finds, area by area: the navigation, the buttons of a switch's row, of its
 * page and its Backups and Versions tabs, of an alert and of a backup file, and the controls
 * shown disabled with the reason in their title.
 */
const EXPECTED = {
  viewer: {
    badge: 'Viewer',
    nav: ['switches', 'alerts', 'events', 'topology', 'backups', 'sites'],
    switchRow: [],
    switchPage: ['Download SNMP snapshot'],
    backupTab: [],
    versionsTab: [],
    alertPage: [],
    backupRow: [],
    linkForm: 0,
    secrets: 0,
    restricted: {
      switches: { '#poll-interval': 'Operators and administrators only' },
      backupTab: {},
      versionsTab: { '#backup-method': 'Administrators only' },
      backups: {},
    },
  },
  user: {
    badge: 'Operator',
    nav: ['switches', 'alerts', 'events', 'tools', 'topology', 'backups', 'sites'],
    switchRow: ['Poll now', 'Remove'],
    switchPage: ['Poll now', 'Edit SNMP settings', 'Download SNMP snapshot', 'Remove'],
    backupTab: ['Back up now', 'Restore…', 'Download', 'Download', 'Compare the two latest', 'Save for the daily run'],
    // The two backup files are taken in as the switch's two versions.
    versionsTab: ['View', 'Restore this version', 'View', 'Restore this version', 'Compare'],
    alertPage: ['Acknowledge all', 'Send report now'],
    backupRow: ['Download', 'Delete'],
    linkForm: 1,
    secrets: 0,
    restricted: {
      switches: {},
      backupTab: {
        '#switch-backup-card button:text-is("Restore…")': 'Administrators only',
        '#creds-form button[type="submit"]': 'Administrators only',
      },
      versionsTab: {
        '#versions-table button:text-is("Restore this version")': 'Administrators only',
        '#backup-method': 'Administrators only',
      },
      backups: { '#backups-table button:text-is("Delete")': 'Administrators only' },
    },
  },
  admin: {
    badge: 'Admin',
    nav: ['switches', 'alerts', 'events', 'tools', 'topology', 'backups', 'sites', 'settings', 'users'],
    switchRow: ['Poll now', 'Remove'],
    switchPage: ['Poll now', 'Edit SNMP settings', 'Download SNMP snapshot', 'Remove'],
    backupTab: ['Back up now', 'Restore…', 'Download', 'Download', 'Compare the two latest', 'Save for the daily run'],
    versionsTab: ['View', 'Restore this version', 'View', 'Restore this version', 'Compare'],
    alertPage: ['Acknowledge all', 'Send report now'],
    backupRow: ['Download', 'Delete'],
    linkForm: 1,
    secrets: 1,
    restricted: { switches: {}, backupTab: {}, versionsTab: {}, backups: {} },
  },
};

/** The visible buttons' texts under `locator`, in page order. */
async function buttons(locator) {
  return (await locator.locator('button:visible').allTextContents()).map((t) => t.trim());
}

/** Each control of `restricted` (selector: title) is disabled and says who may use it. */
async function assertRestricted(page, restricted) {
  for (const [selector, title] of Object.entries(restricted)) {
    const control = page.locator(selector).first();
    assert.equal(await control.isDisabled(), true, selector);
    assert.equal(await control.getAttribute('title'), title, selector);
  }
}

test('each role sees the controls it may use, and the server refuses nothing the page asks', async (t) => {
  await startSimSwitch(t, { address: IP, snmprec: 'tests/sim/e2e-access-switch.snmprec' });
  const quelmo = await startQuelmo(t, {
    files: {
      'switches.json': JSON.stringify({ switches: [{ ip: IP }] }),
      [`backups/${BACKUPS[0]}`]: `hostname e2e-access-1\nenable secret 5 ${SECRET}\nend\n`,
      [`backups/${BACKUPS[1]}`]: 'hostname e2e-access-1\nend\n',
    },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  const refused = [];
  page.on('response', (response) => {
    if (response.status() === 403) refused.push(`${response.request().method()} ${response.url()}`);
  });

  ACCOUNTS.admin = quelmo.adminPassword;
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  for (const role of ['viewer', 'user']) {
    const answer = await page.request.post(`${quelmo.baseUrl}/api/users`, {
      data: { username: `${role}-1`, password: ACCOUNTS[role], role },
    });
    assert.equal(answer.status(), 200, await answer.text());
  }
  await page.request.post(`${quelmo.baseUrl}/api/links`, { data: { label: 'Wiki', url: 'https://wiki.invalid/' } });

  for (const role of ['viewer', 'user', 'admin']) {
    const expected = EXPECTED[role];
    const username = role === 'admin' ? 'admin' : `${role}-1`;
    await t.test(role, async () => {
      refused.length = 0;
      await browser.clearCookies();
      await logIn(page, quelmo, username, ACCOUNTS[role]);
      assert.equal(await page.locator('#current-role').textContent(), expected.badge);
      const nav = await page.locator('#nav-list a').evaluateAll((links) => links.map((a) => a.dataset.area));
      assert.deepEqual(nav, expected.nav);

      // The overview: the switch is listed (and polled, so its alerts exist) for everyone.
      await page.goto(`${quelmo.baseUrl}/#/switches`);
      const row = page.locator(`#switches-table tbody tr[data-ip="${IP}"]`);
      await row.filter({ hasText: 'e2e-access-1' }).waitFor({ timeout: 45_000 });
      assert.deepEqual(await buttons(row), expected.switchRow);
      assert.equal(await page.locator('#add-switch-form').count(), role === 'viewer' ? 0 : 1);
      await assertRestricted(page, expected.restricted.switches);

      await page.goto(`${quelmo.baseUrl}/#/switches/${IP}`);
      await page.locator('#switch-identity', { hasText: 'e2e-access-1' }).waitFor();
      assert.deepEqual(await buttons(page.locator('.view-header')), expected.switchPage);
      assert.equal(await page.locator('a', { hasText: 'MAC table' }).count(), role === 'viewer' ? 0 : 1);
      await page.locator('#tab-backups').click();
      await page.locator('#switch-backups li').nth(1).waitFor();
      assert.deepEqual(await buttons(page.locator('#switch-backup-card')), expected.backupTab);
      assert.equal(await page.locator('#show-secrets').count(), expected.secrets);
      await assertRestricted(page, expected.restricted.backupTab);
      await page.locator('#tab-versions').click();
      await page.locator('#versions-table tbody tr').nth(1).waitFor();
      assert.deepEqual(await buttons(page.locator('#switch-versions-card')), expected.versionsTab);
      await assertRestricted(page, expected.restricted.versionsTab);
      // The Events tab and area read only what every role may read.
      await page.locator('#tab-events').click();
      await page.locator('#event-setup-lines').waitFor();
      await page.goto(`${quelmo.baseUrl}/#/events`);
      await page.locator('#receiver-note p').first().waitFor();

      await page.goto(`${quelmo.baseUrl}/#/alerts`);
      await page.locator('#alerts-table tbody tr').nth(3).waitFor();
      const alertButtons = await buttons(page.locator('.view-alerts'));
      const acknowledge = alertButtons.filter((text) => text === 'Acknowledge').length;
      assert.equal(acknowledge, role === 'viewer' ? 0 : 4);
      assert.deepEqual(
        alertButtons.filter((text) => text !== 'Acknowledge' && text !== 'Download CSV'),
        expected.alertPage,
      );

      await page.goto(`${quelmo.baseUrl}/#/topology`);
      await page.locator('#saved-links a', { hasText: 'Wiki' }).waitFor();
      assert.equal(await page.locator('#link-form').count(), expected.linkForm);
      assert.equal(await page.locator('#saved-links button').count(), expected.linkForm);

      await page.goto(`${quelmo.baseUrl}/#/backups`);
      const backupRow = page.locator('#backups-table tbody tr', {
        has: page.locator('td', { hasText: exactText(BACKUPS[0]) }),
      });
      await backupRow.waitFor();
      assert.deepEqual(await buttons(backupRow), expected.backupRow);
      await assertRestricted(page, expected.restricted.backups);

      await page.goto(`${quelmo.baseUrl}/#/sites`);
      await page.locator('.view-sites h1').waitFor();
      assert.equal(await page.locator('#new-site').count(), role === 'admin' ? 1 : 0);

      // Areas left out of the navigation show the first area instead.
      for (const area of ['settings', 'users', 'tools']) {
        if (expected.nav.includes(area)) continue;
        await page.goto(`${quelmo.baseUrl}/#/${area}`);
        await page.locator('#switches-table').waitFor();
        assert.equal(await page.locator(`.view-${area}`).count(), 0, area);
      }

      assert.deepEqual(refused, [], `${role}: requests refused with 403`);
    });
  }
});

test('Show secrets gives an administrator a diff and a download with their secrets, masked without it', async (t) => {
  const quelmo = await startQuelmo(t, {
    files: {
      'switches.json': JSON.stringify({ switches: [{ ip: IP }] }),
      [`backups/${BACKUPS[0]}`]: `hostname e2e-access-1\nenable secret 5 ${SECRET}\nend\n`,
      [`backups/${BACKUPS[1]}`]: 'hostname e2e-access-1\nend\n',
    },
  });
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const diffs = [];
  const diffAnswer = () =>
    page.waitForResponse((r) => new URL(r.url()).pathname === `/api/switch/${IP}/diff`);
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === `/api/switch/${IP}/diff`) diffs.push(url.search);
  });

  await page.goto(`${quelmo.baseUrl}/#/switches/${IP}`);
  await page.locator('#tab-backups').click();
  const diffTable = page.locator('#diff-table');
  await Promise.all([diffAnswer(), page.getByRole('button', { name: 'Compare the two latest' }).click()]);
  await diffTable.getByText('<removed>').first().waitFor();
  assert.ok(!(await diffTable.textContent()).includes(SECRET));
  // A diff on the screen is read again when the toggle changes.
  await Promise.all([diffAnswer(), page.locator('#show-secrets').check()]);
  await diffTable.getByText(SECRET).first().waitFor();
  await Promise.all([diffAnswer(), page.locator('#show-secrets').uncheck()]);
  await diffTable.getByText('<removed>').first().waitFor();
  assert.deepEqual(diffs, ['', '?raw=1', '']);

  // Downloads follow the toggle too.
  const download = async () => {
    const [file] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('#switch-backups li', { hasText: BACKUPS[0] }).getByRole('button', { name: 'Download' }).click(),
    ]);
    return readFile(await file.path(), 'utf8');
  };
  assert.ok(!(await download()).includes(SECRET));
  await page.locator('#show-secrets').check();
  assert.ok((await download()).includes(SECRET));
});

/** Fills and submits the Add-user form. */
async function addUser(page, username, password, role) {
  const form = page.locator('#add-user-form');
  await form.locator('input[name="username"]').fill(username);
  await form.locator('input[name="password"]').fill(password);
  if (role) await form.locator('select[name="role"]').selectOption(role);
  await form.getByRole('button', { name: 'Add user' }).click();
}

function userRow(page, username) {
  return page.locator('#users-table tbody tr').filter({ has: page.locator('td.cell-name', { hasText: exactText(username) }) });
}

async function changeOwnPassword(page, current, password) {
  await page.locator('#account-button').click();
  await page.getByRole('menuitem', { name: 'Change my password' }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.locator('input[name="current_password"]').fill(current);
  await dialog.locator('input[name="password"]').fill(password);
  await dialog.locator('input[name="repeat"]').fill(password);
  await dialog.getByRole('button', { name: 'Set password' }).click();
  return dialog;
}

test('roles on the Users page, one\'s own password with the current one, and the audit log', async (t) => {
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  await page.goto(`${quelmo.baseUrl}/#/users`);
  const roleSelect = page.locator('#add-user-form select[name="role"]');
  assert.deepEqual(await roleSelect.locator('option').allTextContents(), ['Viewer', 'Operator', 'Admin']);
  assert.equal(await roleSelect.inputValue(), 'user', 'a new account is an Operator unless chosen');
  assert.equal(await userRow(page, 'admin').locator('.badge').textContent(), 'Admin');

  // A viewer, made an Operator.
  await addUser(page, 'noc-screen', 'Noc-screen1', 'viewer');
  const row = userRow(page, 'noc-screen');
  await row.locator('.badge', { hasText: exactText('Viewer') }).waitFor();
  assert.equal(await roleSelect.inputValue(), 'user', 'the form returns to Operator');
  await row.getByRole('button', { name: 'Change role' }).click();
  let dialog = page.locator('dialog[open]');
  assert.equal(await dialog.locator('select[name="role"]').inputValue(), 'viewer');
  await dialog.locator('select[name="role"]').selectOption('user');
  await dialog.getByRole('button', { name: 'Change role' }).click();
  await dialog.waitFor({ state: 'detached' });
  await row.locator('.badge', { hasText: exactText('Operator') }).waitFor();
  await page.getByText('"noc-screen" is now Operator.').waitFor();

  // The server's refusal is shown in the dialog: here the account went away meanwhile.
  await addUser(page, 'gone-soon', 'Gone-soon1');
  await userRow(page, 'gone-soon').locator('.badge', { hasText: exactText('Operator') }).waitFor();
  const removed = await page.request.delete(`${quelmo.baseUrl}/api/users/gone-soon`);
  assert.equal(removed.status(), 200);
  await userRow(page, 'gone-soon').getByRole('button', { name: 'Change role' }).click();
  dialog = page.locator('dialog[open]');
  await dialog.locator('select[name="role"]').selectOption('admin');
  await dialog.getByRole('button', { name: 'Change role' }).click();
  await dialog.locator('.message-error').waitFor();
  assert.equal(await dialog.locator('.message-error').textContent(), 'User not found');
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // One's own role is left to another administrator; the last one cannot lose theirs.
  const own = userRow(page, 'admin').getByRole('button', { name: 'Change role' });
  assert.equal(await own.isDisabled(), true);

  // Another account's password is set without the current one; one's own needs it, here too.
  for (const [username, asked] of [['noc-screen', 0], ['admin', 1]]) {
    await userRow(page, username).getByRole('button', { name: 'Set password' }).click();
    dialog = page.locator('dialog[open]');
    await dialog.locator('input[name="password"]').waitFor();
    assert.equal(await dialog.locator('input[name="current_password"]').count(), asked, username);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
  }

  // One's own password: the current one is asked for, a wrong one refused with its reason.
  dialog = await changeOwnPassword(page, 'Not-the-password1', 'Admin-new-pass1');
  await dialog.getByText('Current password is wrong', { exact: true }).waitFor();
  await dialog.locator('input[name="current_password"]').fill(quelmo.adminPassword);
  await dialog.getByRole('button', { name: 'Set password' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Your password has been changed.').waitFor();

  // The Operator signs in once, then the administrator again with the new password.
  await browser.clearCookies();
  await logIn(page, quelmo, 'noc-screen', 'Noc-screen1');
  assert.equal(await page.locator('#current-role').textContent(), 'Operator');
  await browser.clearCookies();
  await logIn(page, quelmo, 'admin', 'Admin-new-pass1');

  // The audit log: newest first, with the roles as shown elsewhere.
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  const rows = page.locator('#audit-table tbody tr');
  await rows.first().waitFor();
  const cells = async () =>
    rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const entries = await cells();
  const summary = entries.map(([, account, role, , method, route, status]) => `${account} ${role} ${method} ${route} ${status}`);
  const expectedOrder = [
    'admin Admin POST /login 302',
    'noc-screen Operator POST /login 302',
    'admin Admin POST /api/users/admin/password 200',
    'admin Admin POST /api/users/admin/password 400',
    'admin Admin POST /api/users/gone-soon/role 400',
    'admin Admin DELETE /api/users/gone-soon 200',
    'admin Admin POST /api/users 200',
    'admin Admin POST /api/users/noc-screen/role 200',
    'admin Admin POST /api/users 200',
  ];
  // Each expected line is found below the one before it.
  let below = -1;
  for (const line of expectedOrder) {
    below = summary.indexOf(line, below + 1);
    assert.ok(below >= 0, `"${line}" missing or out of order in:\n${summary.join('\n')}`);
  }
  const times = entries.map(([time]) => time);
  assert.deepEqual([...times].sort().reverse(), times);

  // Filters: by account (exactly), by part of the route.
  await page.locator('#audit-account').fill('noc-screen');
  await page.locator('#audit-refresh').click();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#audit-table tbody tr')].every((tr) => tr.cells[1].textContent === 'noc-screen'),
  );
  assert.deepEqual((await cells()).map((c) => `${c[4]} ${c[5]}`), ['POST /login']);
  await page.locator('#audit-account').fill('');
  await page.locator('#audit-route').fill('/role');
  await page.locator('#audit-refresh').click();
  await page.waitForFunction(() => document.querySelectorAll('#audit-table tbody tr').length === 2);
  assert.deepEqual((await cells()).map((c) => c[5]), ['/api/users/gone-soon/role', '/api/users/noc-screen/role']);
  await page.locator('#audit-account').fill('nobody');
  await page.locator('#audit-refresh').click();
  await page.locator('#audit-empty').waitFor();

  // Guessing at one's own password is a failed login of the address: the lockout follows.
  const statuses = [];
  for (let attempt = 1; attempt <= 6; attempt += 1) {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/users/admin/password'),
      attempt === 1
        ? changeOwnPassword(page, 'Guess-number0', 'Admin-guess-pass1')
        : dialog.getByRole('button', { name: 'Set password' }).click(),
    ]);
    statuses.push(answer.status());
    if (answer.status() !== 400) break;
  }
  assert.equal(statuses.at(-1), 429, `answers: ${statuses}`);
  assert.ok(statuses.slice(0, -1).every((status) => status === 400), `answers: ${statuses}`);
  await dialog.getByText(/^Too many failed attempts\. Try again in \d+s\.$/).waitFor();
});
