// Browser-test harness: runs the real quelmo binary on a temporary HOME and drives Debian's
// Chromium through playwright-core.
//
//   import { startQuelmo, launchBrowser, logIn } from './harness.mjs';
//   test('...', async (t) => {
//     const quelmo = await startQuelmo(t);         // stopped, HOME removed, when t ends
//     const browser = await launchBrowser(t);      // closed, profile removed, when t ends
//     const page = await browser.newPage();
//     await logIn(page, quelmo, 'admin', quelmo.adminPassword);
//   });
//
// startQuelmo can also seed data files before the start ({ files }) and restart on the same
// HOME ({ home }) and keep its name lookups on the machine ({ localDns }). startSimSwitch runs a
// simulated switch (snmpsimd) on a loopback address, startSmtpServer the recording SMTP server of
// tests/sim/, and startIperf3Server a one-test iperf3 server. Everything started here is stopped by
// PID and waited for, and its temporary folders removed. A missing binary, browser or peer makes
// the test fail with a clear message; nothing is skipped. The server always listens on port
// 5001, so tests run one at a time (node --test --test-concurrency=1). Browser tests use the
// switch addresses 127.0.0.200 to 127.0.0.220 and 127.0.236.x, which no other test uses.
//
// With QUELMO_E2E_TLS=1 the server runs over HTTPS (BASE_URL https://127.0.0.1:5001) with a
// certificate made for this run, which the browser accepts by its public key and nothing else.

import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import {
  access,
  chmod,
  chown,
  constants,
  mkdir,
  mkdtemp,
  readFile,
  readdir,
  rm,
  writeFile,
} from 'node:fs/promises';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const QUELMO_BINARY = process.env.QUELMO_BINARY || '/work/main/build/quelmo';
export const CHROMIUM = '/usr/bin/chromium';
export const PORT = 5001;
export const TLS = process.env.QUELMO_E2E_TLS === '1';
export const BASE_URL = `${TLS ? 'https' : 'http'}://127.0.0.1:${PORT}`;

const START_TIMEOUT_MS = 20_000;
const WITH_LOCAL_DNS = fileURLToPath(new URL('../support/with-local-dns', import.meta.url));
const STOP_TIMEOUT_MS = 5_000;

/**
 * The certificate of this run (TLS mode only), made at first use with openssl in a temporary
 * folder that is removed when the process ends: { certificate, key, pem, spki }, where spki is
 * the base64 SHA-256 of its public key (what Chromium is told to accept).
 */
let runCertificate = null;
function tlsCertificate() {
  if (runCertificate) return runCertificate;
  const folder = mkdtempSync(path.join(os.tmpdir(), 'quelmo-e2e-tls-'));
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
  const certificate = path.join(folder, 'cert.pem');
  const key = path.join(folder, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', certificate,
  ], { stdio: 'ignore' });
  const pem = readFileSync(certificate, 'utf8');
  const publicKey = new X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  const spki = createHash('sha256').update(publicKey).digest('base64');
  runCertificate = { certificate, key, pem, spki };
  return runCertificate;
}

/** Registers `fn` to run when test context `t` ends, when one is given. */
function cleanupWith(t, fn) {
  if (t && typeof t.after === 'function') t.after(fn);
}

async function requireExecutable(file, what) {
  try {
    await access(file, constants.X_OK);
  } catch {
    throw new Error(`${what} not found or not executable: ${file}`);
  }
}

/** Resolves true when something accepts TCP connections on 127.0.0.1:`port`. */
function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Sends a signal unless the process has already ended. */
function signal(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(child.pid, name);
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

/**
 * Starts `command` with its output collected. Returns { child, output(), spawnError() }:
 * output() is everything it wrote so far, spawnError() the error if it could not be started.
 */
function spawnCollecting(command, args, options = {}) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  let error = null;
  child.once('error', (err) => (error = err));
  return { child, output: () => output, spawnError: () => error };
}

/** Sends SIGTERM to `child`, then SIGKILL if it has not ended after STOP_TIMEOUT_MS; waits. */
async function stopProcess(child) {
  if (!child.pid || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  signal(child, 'SIGTERM');
  const timer = setTimeout(() => signal(child, 'SIGKILL'), STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}

/**
 * Starts the quelmo binary and waits until port 5001 answers HTTP.
 * Options:
 *   binary  the executable (default QUELMO_BINARY);
 *   home    an existing HOME to reuse, e.g. for a restart on the same data (default: a new
 *           temporary folder, removed by stop());
 *   files   { "name in the data directory": text } written before the start, e.g. fixtures;
 *   localDns  run it through tests/support/with-local-dns, so that the names it looks up
 *           (reverse lookups of swept hosts or traceroute hops) never reach a name server off
 *           this machine. Needs root: without it the server does not start and the test fails.
 * Returns { home, dataDir, baseUrl, adminPassword, pid, output(), kill(), stop() }:
 * adminPassword is the content of "initial_admin_password" (null once that file is gone);
 * output() is what the process wrote so far; kill() ends the process only; stop() ends it and
 * removes a HOME made here. With a test context `t`, stop() runs when t ends.
 * Fails when the binary is missing, when port 5001 is already taken (another server would answer
 * in its place), or when the server exits or does not answer within START_TIMEOUT_MS.
 */
export async function startQuelmo(t, { binary = QUELMO_BINARY, home, files = {}, localDns = false } = {}) {
  await requireExecutable(binary, 'quelmo binary (set QUELMO_BINARY or build it)');
  if (await portAnswers(PORT)) {
    throw new Error(`port ${PORT} is already in use; stop whatever listens there first`);
  }

  const ownHome = !home;
  if (ownHome) home = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-home-'));
  const dataDir = path.join(home, 'Quelmo');
  // The syslog and trap receivers on loopback and ephemeral ports, never the host's 514 and 162.
  files = {
    'events_settings.json': JSON.stringify({ listen: '127.0.0.1', syslog_port: 0, trap_port: 0 }),
    ...files,
  };
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(dataDir, name);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, text);
  }

  // The wrapper becomes the server (unshare without a fork, then exec): the PID is the server's.
  const tlsArgs = TLS ? ['--tls-cert', tlsCertificate().certificate, '--tls-key', tlsCertificate().key] : [];
  const [command, args] = localDns ? [WITH_LOCAL_DNS, [binary, ...tlsArgs]] : [binary, tlsArgs];
  const { child, output, spawnError } = spawnCollecting(command, args, {
    cwd: home,
    env: { ...process.env, HOME: home },
  });

  const server = {
    home,
    dataDir,
    baseUrl: BASE_URL,
    adminPassword: null,
    pid: child.pid,
    output,
    kill: () => stopProcess(child),
    stop: async () => {
      await stopProcess(child);
      if (ownHome) await rm(home, { recursive: true, force: true });
    },
  };
  cleanupWith(t, server.stop);

  try {
    const deadline = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      if (spawnError()) throw spawnError();
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`quelmo exited (${child.exitCode ?? child.signalCode}) before answering`);
      }
      if (await httpAnswers(`${BASE_URL}/login`)) break;
      if (Date.now() > deadline) throw new Error(`quelmo did not answer on port ${PORT} in time`);
      await sleep(100);
    }
    server.adminPassword = await readInitialPassword(dataDir);
    if (ownHome && !server.adminPassword) {
      throw new Error('quelmo wrote no initial_admin_password at its first start');
    }
  } catch (err) {
    await server.stop();
    err.message += `\n--- quelmo output ---\n${output()}`;
    throw err;
  }
  return server;
}

async function readInitialPassword(dataDir) {
  try {
    return (await readFile(path.join(dataDir, 'initial_admin_password'), 'utf8')).trim();
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

async function httpAnswers(url) {
  if (url.startsWith('https:')) return httpsAnswers(url);
  try {
    const response = await fetch(url, { redirect: 'manual' });
    await response.arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

/** The same over HTTPS, trusting only this run's certificate. */
function httpsAnswers(url) {
  return new Promise((resolve) => {
    const request = https.get(url, { ca: tlsCertificate().pem }, (response) => {
      response.resume();
      response.on('end', () => resolve(true));
    });
    request.on('error', () => resolve(false));
  });
}

/**
 * Launches headless Chromium with a new empty profile folder and returns its browser context
 * (newPage(), clearCookies(), ...). With a test context `t`, it is closed and its profile
 * removed when t ends; otherwise call the returned context's `dispose()`.
 */
export async function launchBrowser(t) {
  await requireExecutable(CHROMIUM, 'Chromium');
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // This run's certificate is accepted by its key; any other still fails.
        ...(TLS ? [`--ignore-certificate-errors-spki-list=${tlsCertificate().spki}`] : []),
      ],
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  context.setDefaultTimeout(15_000);
  // Anything the page's security policy blocked means part of the dashboard
  // silently does not work: such a test fails when it ends.
  const blocked = [];
  context.on('page', (page) => {
    page.on('console', (message) => {
      const text = message.text();
      if (/Content Security Policy|Refused to (load|execute|apply|connect|frame)/.test(text)) {
        blocked.push(text);
      }
    });
  });
  context.dispose = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
    if (blocked.length) {
      throw new Error(`blocked by the content security policy:\n${blocked.join('\n')}`);
    }
  };
  cleanupWith(t, context.dispose);
  return context;
}

/**
 * Fills and submits the login form (opening /login first when another page is shown); resolves
 * with the server's response to the POST once the page it leads to has loaded.
 */
export async function submitLogin(page, server, username, password) {
  if (!page.url().startsWith(`${server.baseUrl}/login`)) await page.goto(`${server.baseUrl}/login`);
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  const [response] = await Promise.all([
    page.waitForResponse(
      (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/login',
    ),
    page.waitForEvent('load'),
    page.locator('button[type="submit"]').click(),
  ]);
  return response;
}

/** Logs in and waits until the dashboard shows the user in its header. */
export async function logIn(page, server, username, password) {
  await submitLogin(page, server, username, password);
  await page.locator('#current-user', { hasText: username }).waitFor();
}

// ---------------------------------------------------------------------------------------------
// Simulated switches and the SMTP server

/** The repository's root folder; relative data paths are taken from here. */
export const REPO_ROOT = fileURLToPath(new URL('../..', import.meta.url));

const SIM_START_TIMEOUT_MS = 60_000;
const SMTP_START_TIMEOUT_MS = 20_000;

/** Resolves with { code, stdout } of a program run without a shell; never rejects on exit. */
function run(file, args, timeoutMs = 5_000) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { timeout: timeoutMs }, (err, stdout) => {
      if (err && err.code === 'ENOENT') return reject(new Error(`${file} is not installed`));
      resolve({ code: err ? (err.code ?? 1) : 0, stdout });
    });
  });
}

/** True when an SNMP v2c agent at `address`:161 answers a GET of sysName with `community`. */
async function snmpAnswers(address, community) {
  const args = ['-v2c', '-c', community, '-t', '0.3', '-r', '0', address, '1.3.6.1.2.1.1.5.0'];
  return (await run('snmpget', args)).code === 0;
}

/** The OID of an snmprec line as numbers. */
function oidArcs(line) {
  return line.slice(0, line.indexOf('|')).split('.').map(Number);
}

function compareArcs(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i += 1) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return a.length - b.length;
}

/**
 * snmprec text with comment and blank lines dropped and records ordered by OID, arc by arc as
 * numbers: snmpsimd answers GETNEXT correctly only in that order.
 */
function sortedRecords(text) {
  return (
    text
      .split(/\r?\n/)
      .filter((line) => line !== '' && !line.startsWith('#'))
      .map((line) => ({ line, arcs: oidArcs(line) }))
      .sort((a, b) => compareArcs(a.arcs, b.arcs))
      .map((record) => record.line)
      .join('\n') + '\n'
  );
}

/** uid of "nobody" and gid of "nogroup", from the system's account files. */
async function nobodyIds() {
  const field = async (file, name) => {
    const line = (await readFile(file, 'utf8')).split('\n').find((l) => l.startsWith(`${name}:`));
    if (!line) throw new Error(`no ${name} in ${file}`);
    return Number(line.split(':')[2]);
  };
  return { uid: await field('/etc/passwd', 'nobody'), gid: await field('/etc/group', 'nogroup') };
}

async function chownTree(folder, { uid, gid }) {
  await chown(folder, uid, gid);
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) await chownTree(full, { uid, gid });
    else await chown(full, uid, gid);
  }
}

/**
 * Starts a simulated switch: snmpsimd serving the .snmprec file `snmprec` (relative to the
 * repository root) on `address`:161 (UDP) for the v2c community `community`, and waits until it
 * answers a GET of sysName. Use the addresses 127.0.0.200 to 127.0.0.220 (127.0.236.x for
 * switches that speak SNMPv3).
 * `v3Users` adds SNMPv3 users: { name, authProtocol, authKey, privProtocol, privKey } with
 * snmpsimd's protocol names ("SHA256", "AES128"; a protocol left out is not used). A v3 request
 * names the community of the data it wants as its context. With any, snmpsimd runs its full
 * engine, which is slower to start and answers v2c only to "<community>/1.3.6.1.6.1.1.0".
 * Returns { address, community, pid, stop() }; stop() ends the daemon by its PID, waits for it
 * and removes its folder. With a test context `t`, stop() runs when t ends.
 * Fails when snmpsimd or snmpget is missing, when something already answers on the address
 * (two daemons would share it silently), or when the switch does not answer within a minute.
 */
export async function startSimSwitch(t, { address, snmprec, community = 'public', v3Users = [] }) {
  if (!/^127\.\d+\.\d+\.\d+$/.test(address)) {
    throw new Error(`a simulated switch needs a loopback address, not ${address}`);
  }
  if (await snmpAnswers(address, community)) {
    throw new Error(`an SNMP agent already answers on ${address}`);
  }
  const records = sortedRecords(await readFile(path.resolve(REPO_ROOT, snmprec), 'utf8'));

  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-sim-'));
  const stopFolder = () => rm(folder, { recursive: true, force: true });
  // The community (a v3 request's context) is the data folder's name, and the file of the first
  // agent endpoint is 1.3.6.1.6.1.1.0.snmprec.
  const dataDir = path.join(folder, 'data', community);
  await mkdir(dataDir, { recursive: true });
  await mkdir(path.join(folder, 'cache'));
  await writeFile(path.join(dataDir, '1.3.6.1.6.1.1.0.snmprec'), records);

  const args = [
    `--data-dir=${path.join(folder, 'data')}`,
    `--cache-dir=${path.join(folder, 'cache')}`,
    '--logging-method=null',
    `--agent-udpv4-endpoint=${address}:161`,
  ];
  // The light engine speaks v1 and v2c only.
  if (v3Users.length === 0) args.unshift('--v2c-arch');
  for (const user of v3Users) {
    args.push(`--v3-user=${user.name}`);
    if (user.authProtocol) args.push(`--v3-auth-key=${user.authKey}`, `--v3-auth-proto=${user.authProtocol}`);
    if (user.privProtocol) args.push(`--v3-priv-key=${user.privKey}`, `--v3-priv-proto=${user.privProtocol}`);
  }
  if (process.getuid() === 0) {
    // As root, snmpsimd drops its privileges and then needs to read its data and write its cache.
    await chmod(folder, 0o755);
    await chownTree(folder, await nobodyIds());
    args.push('--process-user=nobody', '--process-group=nogroup');
  }

  const { child, output, spawnError } = spawnCollecting('snmpsimd', args);
  // The full engine names the v2c community of a data file by its path under the data folder.
  const probeCommunity = v3Users.length ? `${community}/1.3.6.1.6.1.1.0` : community;

  const sim = {
    address,
    community,
    pid: child.pid,
    stop: async () => {
      await stopProcess(child);
      await stopFolder();
    },
  };
  cleanupWith(t, sim.stop);

  try {
    const deadline = Date.now() + SIM_START_TIMEOUT_MS;
    for (;;) {
      if (spawnError()) throw new Error(`cannot start snmpsimd: ${spawnError().message}`);
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`snmpsimd exited (${child.exitCode ?? child.signalCode})`);
      }
      if (await snmpAnswers(address, probeCommunity)) break;
      if (Date.now() > deadline) throw new Error(`simulated switch ${address} does not answer`);
      await sleep(100);
    }
  } catch (err) {
    await sim.stop();
    err.message += `\n--- snmpsimd output ---\n${output()}`;
    throw err;
  }
  return sim;
}

/**
 * Starts the recording SMTP server of tests/sim/smtp_server.py (aiosmtpd, run by
 * /usr/bin/python3) on 127.0.0.1 and an ephemeral port, plain (no TLS). `auth` ("user:password")
 * makes it offer AUTH and accept exactly that login. Waits until it listens.
 * Returns { host, port, folder, messages(), stop() }: messages() resolves with the messages
 * received so far, oldest first, each as the server saved it (mail_from, rcpt_tos, subject,
 * parts, ...). With a test context `t`, stop() runs when t ends.
 */
export async function startSmtpServer(t, { auth } = {}) {
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-smtp-'));
  const args = [path.join(REPO_ROOT, 'tests/sim/smtp_server.py'), '--dir', folder];
  if (auth) args.push('--auth', auth);
  const { child, output, spawnError } = spawnCollecting('/usr/bin/python3', args);

  const server = {
    host: '127.0.0.1',
    port: null,
    folder,
    messages: async () => {
      const dir = path.join(folder, 'messages');
      const names = (await readdir(dir)).filter((n) => n.endsWith('.json')).sort();
      return Promise.all(
        names.map(async (n) => JSON.parse(await readFile(path.join(dir, n), 'utf8'))),
      );
    },
    stop: async () => {
      await stopProcess(child);
      await rm(folder, { recursive: true, force: true });
    },
  };
  cleanupWith(t, server.stop);

  try {
    const deadline = Date.now() + SMTP_START_TIMEOUT_MS;
    for (;;) {
      if (spawnError()) throw new Error(`cannot start the SMTP server: ${spawnError().message}`);
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`the SMTP server exited (${child.exitCode ?? child.signalCode})`);
      }
      try {
        server.port = Number(await readFile(path.join(folder, 'ready'), 'utf8'));
        break;
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
      if (Date.now() > deadline) throw new Error('the SMTP server did not start in time');
      await sleep(100);
    }
  } catch (err) {
    await server.stop();
    err.message += `\n--- SMTP server output ---\n${output()}`;
    throw err;
  }
  return server;
}

// ---------------------------------------------------------------------------------------------
// Page helpers

/** A regular expression matching exactly `text`, for locators' hasText. */
export function exactText(text) {
  return new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
}

/** Resolves with the parsed JSON answer of GET `path`, made with the page's session. */
export async function apiGet(page, server, path) {
  const response = await page.request.get(`${server.baseUrl}${path}`);
  if (!response.ok()) throw new Error(`GET ${path}: ${response.status()} ${await response.text()}`);
  return response.json();
}

// ---------------------------------------------------------------------------------------------
// A switch reachable over SSH

/** True when OpenSSH's sshd can be run by these tests (root, sshd installed). */
export async function sshSwitchSupported() {
  if (process.getuid?.() !== 0) return false;
  try {
    await access('/usr/sbin/sshd', constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/**
 * Starts OpenSSH's sshd on `address`:22 whose one account ("iosuser", seen only by this sshd
 * through a private mount namespace) runs the IOS command-line emulator tests/sim/ios_cli.py with
 * `options`. Returns { folder, user, stop() }; `folder` can be read and written by the emulator.
 */
export async function startSshSwitch(t, { address, password, options = [] }) {
  const folder = await mkdtemp(path.join(os.tmpdir(), 'quelmo-e2e-sshd-'));
  await chmod(folder, 0o777);
  const stopFolder = () => rm(folder, { recursive: true, force: true });
  const must = async (file, args) => {
    const { code } = await run(file, args, 15_000);
    if (code !== 0) throw new Error(`${file} ${args.join(' ')} failed`);
  };
  await must('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(folder, 'host_key')]);
  await writeFile(path.join(folder, 'secret'), `${password}\n`);
  const hashed = await run('openssl', ['passwd', '-6', '-in', path.join(folder, 'secret')]);
  await rm(path.join(folder, 'secret'));
  await writeFile(path.join(folder, 'passwd'), `${await readFile('/etc/passwd', 'utf8')}iosuser:x:4242:4242::${folder}:/bin/sh\n`);
  await writeFile(path.join(folder, 'shadow'), `${await readFile('/etc/shadow', 'utf8')}iosuser:${hashed.stdout.trim()}:19000:0:99999:7:::\n`);
  const quote = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;
  const command = ['/usr/bin/python3', path.join(REPO_ROOT, 'tests/sim/ios_cli.py'), ...options].map(quote).join(' ');
  await writeFile(
    path.join(folder, 'sshd_config'),
    `ListenAddress ${address}:22\nHostKey ${path.join(folder, 'host_key')}\nPasswordAuthentication yes\n` +
      'KbdInteractiveAuthentication no\nPubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\n' +
      `StrictModes no\nPidFile none\nForceCommand ${command}\n`,
  );
  await mkdir('/run/sshd', { recursive: true });
  const script =
    `mount --bind ${path.join(folder, 'passwd')} /etc/passwd && mount --bind ${path.join(folder, 'shadow')} /etc/shadow ` +
    `&& exec /usr/sbin/sshd -D -e -f ${path.join(folder, 'sshd_config')}`;
  const { child, output } = spawnCollecting('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script]);
  const sshd = {
    folder,
    user: 'iosuser',
    stop: async () => {
      await stopProcess(child);
      await stopFolder();
    },
  };
  cleanupWith(t, sshd.stop);
  const deadline = Date.now() + 10_000;
  while (!(await tcpAnswers(address, 22))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await sshd.stop();
      throw new Error(`sshd did not start on ${address}:\n${output()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return sshd;
}

function tcpAnswers(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// ---------------------------------------------------------------------------------------------
// An iperf3 server

/** Resolves with a TCP port on 127.0.0.1 that nothing listens on at this moment. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts "iperf3 -s -1" on 127.0.0.1 and a free port (it serves one test, then exits) and waits
 * until it listens. Returns { host, port, output(), stop() }; with a test context `t`, stop()
 * runs when t ends. Fails when iperf3 is missing or does not listen within ten seconds.
 */
export async function startIperf3Server(t) {
  const port = await freePort();
  const { child, output, spawnError } = spawnCollecting('iperf3', ['-s', '-1', '--forceflush', '-B', '127.0.0.1', '-p', String(port)]);
  const server = { host: '127.0.0.1', port, output, stop: () => stopProcess(child) };
  cleanupWith(t, server.stop);
  // Waits for its banner: a trial connection would be taken for the one test it serves.
  const deadline = Date.now() + 10_000;
  while (!output().includes('Server listening')) {
    if (spawnError()) throw new Error(`cannot start iperf3: ${spawnError().message}`);
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      await server.stop();
      throw new Error(`iperf3 -s did not start on 127.0.0.1:${port}:\n${output()}`);
    }
    await sleep(50);
  }
  return server;
}
