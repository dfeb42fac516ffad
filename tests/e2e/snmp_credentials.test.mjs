// SNMP credentials in Chromium against the real server and simulated switches that speak SNMPv3
// (snmpsimd's full engine): adding a switch over v3, a wrong pass phrase shown on its page and
// mended in its "Edit SNMP settings" dialog, and the credential profiles of the Settings area
// (used by a switch, changed and followed at the next poll, not deleted while in use, picked
// by name but not managed by an operator).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  apiGet,
  exactText,
  launchBrowser,
  logIn,
  startQuelmo,
  startSimSwitch,
} from './harness.mjs';

/** Long enough for a first poll (v3 adds the engine discovery). */
const POLL_WAIT_MS = 45_000;
const AUTH_PHRASE = 'e2e-Auth-phrase-41';
const PRIV_PHRASE = 'e2e-Priv-phrase-42';
const V3_USER = {
  name: 'e2e-v3',
  authProtocol: 'SHA256',
  authKey: AUTH_PHRASE,
  privProtocol: 'AES128',
  privKey: PRIV_PHRASE,
};
const SNMPREC = 'tests/sim/catalyst-3750g.snmprec';

/** The credential fields under `scope` (a form or a dialog), by what they ask for. */
function credentialFields(scope) {
  return {
    mode: scope.locator('select[name="snmp_mode"]'),
    community: scope.locator('input[name="community"]'),
    profile: scope.locator('select[name="profile"]'),
    user: scope.locator('input[name="v3_user"]'),
    level: scope.locator('select[name="v3_level"]'),
    authProtocol: scope.locator('select[name="v3_auth_protocol"]'),
    authPassword: scope.locator('input[name="v3_auth_password"]'),
    privProtocol: scope.locator('select[name="v3_priv_protocol"]'),
    privPassword: scope.locator('input[name="v3_priv_password"]'),
    context: scope.locator('input[name="v3_context"]'),
  };
}

/** The names of the fields of `fields` that are shown, in a fixed order. */
async function shownFields(fields) {
  const shown = [];
  for (const [name, locator] of Object.entries(fields)) {
    if (await locator.isVisible()) shown.push(name);
  }
  return shown;
}

/** Fills the v3 fields; snmpsimd finds its data by the context "public". */
async function fillV3(fields, { auth = AUTH_PHRASE, priv = PRIV_PHRASE } = {}) {
  await fields.mode.selectOption('snmpv3');
  await fields.user.fill(V3_USER.name);
  await fields.level.selectOption('authPriv');
  await fields.authProtocol.selectOption('SHA-256');
  await fields.authPassword.fill(auth);
  await fields.privProtocol.selectOption('AES-128');
  await fields.privPassword.fill(priv);
  await fields.context.fill('public');
}

/**
 * The switch page's note on a failed poll, with the cause as the poll reported it (against
 * snmpsimd a wrong pass phrase ends as a poll without an answer).
 */
function pollFailure(page) {
  return page.locator('#poll-message.message-error', {
    hasText: /^The (last poll failed|switch did not answer the last poll): ./,
  });
}

/** The text of the fact `label` of the switch page's identity card. */
function identityFact(page, label) {
  return page
    .locator('#switch-identity dt', { hasText: exactText(label) })
    .locator('xpath=following-sibling::dd[1]');
}

test('a switch added over SNMPv3 is polled; a wrong pass phrase shows on its page and the edit dialog mends it', async (t) => {
  const ip = '127.0.236.1';
  await startSimSwitch(t, { address: ip, snmprec: SNMPREC, v3Users: [V3_USER] });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);

  const form = page.locator('#add-switch-form');
  const fields = credentialFields(form);
  // Each choice shows only the fields it uses.
  const always = ['mode'];
  for (const [mode, level, expected] of [
    ['community', null, ['community']],
    ['profile', null, ['profile']],
    ['snmpv3', 'noAuthNoPriv', ['user', 'level', 'context']],
    ['snmpv3', 'authNoPriv', ['user', 'level', 'authProtocol', 'authPassword', 'context']],
    [
      'snmpv3',
      'authPriv',
      ['user', 'level', 'authProtocol', 'authPassword', 'privProtocol', 'privPassword', 'context'],
    ],
  ]) {
    await fields.mode.selectOption(mode);
    if (level) await fields.level.selectOption(level);
    const order = Object.keys(fields);
    const want = [...always, ...expected].sort((a, b) => order.indexOf(a) - order.indexOf(b));
    assert.deepEqual(await shownFields(fields), want, `${mode} ${level ?? ''}`);
  }
  for (const input of [fields.authPassword, fields.privPassword, fields.community]) {
    assert.equal(await input.getAttribute('type'), 'password');
    assert.equal(await input.getAttribute('autocomplete'), 'new-password');
  }

  // The server's refusal reaches the form's message.
  await form.locator('input[name="ip"]').fill(ip);
  await fillV3(fields, { auth: 'short' });
  await form.getByRole('button', { name: 'Add switch' }).click();
  await page
    .locator('.view-switches .message-error', {
      hasText: 'authPriv needs an authentication pass phrase of at least 8 characters',
    })
    .waitFor();

  await fillV3(fields);
  await form.getByRole('button', { name: 'Add switch' }).click();
  await page.getByText(`Switch ${ip} added; its first poll is under way.`).waitFor();
  assert.equal(await fields.authPassword.inputValue(), '', 'the form forgets the pass phrases');
  const row = page.locator(`#switches-table tbody tr[data-ip="${ip}"]`);
  await row.locator('.cell-hostname', { hasText: 'DUMSYS-90' }).waitFor({ timeout: POLL_WAIT_MS });

  await row.getByRole('link', { name: 'DUMSYS-90' }).click();
  await page.locator('h1', { hasText: exactText('DUMSYS-90') }).waitFor();
  assert.equal(await identityFact(page, 'SNMP').textContent(), 'SNMPv3');
  // The pass phrases never come back, neither on the page nor in an answer.
  for (const path of [`/api/switch/${ip}`, '/api/switches', `/api/switches/${ip}/snmp`]) {
    const text = JSON.stringify(await apiGet(page, quelmo, path));
    assert.ok(!text.includes(AUTH_PHRASE) && !text.includes(PRIV_PHRASE), path);
  }

  // The dialog shows the settings with the pass phrases as empty fields that keep them; a
  // wrong authentication pass phrase replaces the stored one and the next poll fails on it.
  const dialog = page.locator('dialog');
  const edit = credentialFields(dialog);
  await page.getByRole('button', { name: 'Edit SNMP settings' }).click();
  assert.equal(await edit.mode.inputValue(), 'snmpv3');
  assert.equal(await edit.user.inputValue(), V3_USER.name);
  assert.equal(await edit.level.inputValue(), 'authPriv');
  assert.equal(await edit.authProtocol.inputValue(), 'SHA-256');
  assert.equal(await edit.privProtocol.inputValue(), 'AES-128');
  assert.equal(await edit.context.inputValue(), 'public');
  assert.equal(await edit.authPassword.inputValue(), '');
  assert.equal(await edit.authPassword.evaluate((input) => input.required), false);
  await edit.authPassword.fill('wrong-Auth-phrase-99');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await pollFailure(page).waitFor({ timeout: POLL_WAIT_MS });
  assert.equal(await page.locator('.title-with-badge .status').textContent(), 'Critical');
  assert.equal(await identityFact(page, 'SNMP').textContent(), 'SNMPv3');

  // Another user name needs its pass phrases again; back to the stored one, they are kept.
  await page.getByRole('button', { name: 'Edit SNMP settings' }).click();
  await edit.user.fill('someone-else');
  assert.equal(await edit.authPassword.evaluate((input) => input.required), true);
  assert.equal(await edit.privPassword.evaluate((input) => input.required), true);
  await dialog.getByText('The user name changed: type its pass phrases again.').waitFor();
  await edit.user.fill(V3_USER.name);
  assert.equal(await edit.privPassword.evaluate((input) => input.required), false);
  // Only the authentication pass phrase is typed: the stored privacy one is kept.
  await edit.authPassword.fill(AUTH_PHRASE);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('#poll-message').waitFor({ state: 'hidden', timeout: POLL_WAIT_MS });
  assert.equal(await identityFact(page, 'Host name').textContent(), 'DUMSYS-90');
  const record = await apiGet(page, quelmo, `/api/switch/${ip}`);
  assert.equal(record.poll_status, 'ok');
  assert.equal(record.snmp_version, 3);
});

test('an SNMP profile is used by a switch, changed for all at the next poll, kept while in use, and only named for an operator', async (t) => {
  const ip = '127.0.236.2';
  await startSimSwitch(t, { address: ip, snmprec: SNMPREC, v3Users: [V3_USER] });
  const quelmo = await startQuelmo(t);
  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  await logIn(page, quelmo, 'admin', quelmo.adminPassword);
  const dialog = page.locator('dialog');

  // A profile whose authentication pass phrase is wrong.
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  const card = page.locator('#snmp-profiles-card');
  await card.getByText('No profiles yet.').waitFor();
  await card.getByRole('button', { name: 'New profile' }).click();
  assert.equal(await dialog.locator('select[name="snmp_mode"] option[value="profile"]').count(), 0);
  await dialog.locator('input[name="name"]').fill('campus-v3');
  await fillV3(credentialFields(dialog), { auth: 'wrong-Auth-phrase-99' });
  await dialog.getByRole('button', { name: 'Add profile' }).click();
  await dialog.waitFor({ state: 'detached' });
  const profileRow = card.locator('tr[data-name="campus-v3"]');
  assert.deepEqual(await profileRow.locator('td').allTextContents(), [
    'campus-v3',
    'SNMPv3',
    `SNMPv3 user ${V3_USER.name}, authPriv (SHA-256/AES-128)`,
    '0 switches',
    'EditDelete',
  ]);

  // A switch added with it fails on the pass phrase.
  await page.goto(`${quelmo.baseUrl}/#/switches`);
  const form = page.locator('#add-switch-form');
  await form.locator('input[name="ip"]').fill(ip);
  await form.locator('select[name="snmp_mode"]').selectOption('profile');
  await form.locator('select[name="profile"]').selectOption('campus-v3');
  await form.getByRole('button', { name: 'Add switch' }).click();
  await page.getByText(`Switch ${ip} added; its first poll is under way.`).waitFor();
  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await pollFailure(page).waitFor({ timeout: POLL_WAIT_MS });
  assert.equal(await identityFact(page, 'SNMP').textContent(), 'SNMPv3 (profile campus-v3)');

  // Deleting the profile while the switch uses it is refused with the server's reason.
  await page.goto(`${quelmo.baseUrl}/#/settings`);
  await profileRow.locator('td.cell-used', { hasText: exactText('1 switch') }).waitFor();
  await profileRow.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByText('Delete the SNMP profile "campus-v3"?').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await dialog
    .locator('.message-error', {
      hasText: 'Profile "campus-v3" is used by 1 switch; give them other credentials first',
    })
    .waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });

  // The right pass phrase typed into the profile (the privacy one kept) reaches the switch at
  // its next poll.
  await profileRow.getByRole('button', { name: 'Edit' }).click();
  const edit = credentialFields(dialog);
  const profileName = dialog.locator('input[name="name"]');
  assert.equal(await profileName.evaluate((input) => input.readOnly), true);
  assert.equal(await edit.user.inputValue(), V3_USER.name);
  await edit.authPassword.fill(AUTH_PHRASE);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('SNMP profile "campus-v3" saved.').waitFor();

  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await pollFailure(page).waitFor();
  await page.getByRole('button', { name: 'Poll now' }).click();
  await page.locator('h1', { hasText: exactText('DUMSYS-90') }).waitFor({ timeout: POLL_WAIT_MS });
  assert.equal(await page.locator('#poll-message').isHidden(), true);

  // An operator picks the profile by name and meets nothing of the profiles' management.
  const answer = await page.request.post(`${quelmo.baseUrl}/api/users`, {
    data: { username: 'operator-1', password: 'Operat0r-pass', role: 'user' },
  });
  assert.equal(answer.status(), 200, await answer.text());
  await browser.clearCookies();
  await logIn(page, quelmo, 'operator-1', 'Operat0r-pass');
  const refused = [];
  page.on('response', (response) => {
    if (response.status() === 403) refused.push(response.url());
  });
  await page.goto(`${quelmo.baseUrl}/#/switches`);
  const profileChoices = page.locator('#add-switch-form select[name="profile"] option');
  await profileChoices.nth(1).waitFor({ state: 'attached' });
  assert.deepEqual(await profileChoices.allTextContents(), ['Choose…', 'campus-v3 (SNMPv3)']);
  assert.equal(await page.locator('#nav-list a[data-area="settings"]').count(), 0);
  await page.goto(`${quelmo.baseUrl}/#/switches/${ip}`);
  await page.getByRole('button', { name: 'Edit SNMP settings' }).click();
  const operatorEdit = credentialFields(dialog);
  assert.equal(await operatorEdit.mode.inputValue(), 'profile');
  assert.equal(await operatorEdit.profile.inputValue(), 'campus-v3');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(refused, []);
  // The list with its masked secrets is the administrators' alone.
  assert.equal((await page.request.get(`${quelmo.baseUrl}/api/snmp_profiles`)).status(), 403);
});
