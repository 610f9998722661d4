// What a person does in the console, in Debian's chromium (headless), against a real
// refserver, redis-server and host with warden: log in, see the agent, push a policy, watch
// an attack arrive on the timeline without reloading, see the address on Blocked, unblock
// it and see the rule go from the host's firewall and from the page. A screenshot of each
// page is saved on the way. The e2e test (tests/e2e/console_fleet_test.cpp) sets the scene
// and passes it in the environment; exit code 0 means every step held.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const url = env('CONSOLE_URL');
const token = readFileSync(env('TOKEN_FILE'), 'utf8').split('\n')[0].trim();
const agentId = env('AGENT_ID');
const attacker = env('ATTACKER');
const shots = env('SCREENSHOT_DIR');
const rulesFile = env('RULES_FILE');
const wait = 30000;

const ruleThere = () => {
  let text = '';
  try { text = readFileSync(rulesFile, 'utf8'); } catch { return false; }
  return text.includes(`rule=__corvane_${attacker}\t`);
};
const until = async (what, fn) => {
  const end = Date.now() + wait;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
};
const step = (text) => console.log(`-- ${text}`);

mkdirSync(shots, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--headless=new'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
  viewport: { width: 1280, height: 800 },
});
const problems = [];
let failed = false;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(wait);
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // The page asks once whether it is logged in; that 401 is expected.
    if (m.type() === 'error' && !m.text().includes('401')) problems.push(`console: ${m.text()}`);
  });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));

  step('log in');
  await page.goto(url);
  await page.fill('#token', token);
  await page.click('#login-button');
  await page.waitForSelector('#agents-page:not([hidden])');
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'corvane_session');
  if (!session || !session.httpOnly || session.sameSite !== 'Strict') {
    throw new Error(`the session cookie is not HttpOnly and SameSite=Strict: ${JSON.stringify(session)}`);
  }
  if (await page.evaluate(() => document.cookie.includes('corvane_session'))) {
    throw new Error('the page script can read the session cookie');
  }

  step('the agent appears');
  const agentRow = page.locator(`#agents-table tr[data-agent="${agentId}"]`);
  await agentRow.waitFor();
  await page.locator(`#agents-table tr[data-agent="${agentId}"] .ok`, { hasText: 'connected' }).waitFor();

  step('push a policy with blocking on');
  await page.click('[data-page=policy]');
  await page.waitForSelector('#policy-enable_cd');
  await page.check('#policy-enable_cd');
  await page.fill('#policy-check_intervals', '1');
  await page.selectOption('#policy-target', agentId);
  await page.click('#policy-push');
  await page.locator('#policy-message', { hasText: 'pushed to 1 agent(s)' }).waitFor();
  await page.locator('#policy-table td .ok', { hasText: 'yes' }).waitFor();
  await page.screenshot({ path: join(shots, 'policy.png'), fullPage: true });

  step('the agent runs it, as its heartbeat tells');
  await page.click('[data-page=agents]');
  // The features cell lists words ("agent, cd"); a bare 'cd' would also match the policy MD5.
  await page.locator(`#agents-table tr[data-agent="${agentId}"] td`, { hasText: /(^|, )cd(, |$)/ })
    .waitFor();
  await page.screenshot({ path: join(shots, 'agents.png'), fullPage: true });

  step('failed logons arrive on the timeline without a reload');
  await page.click('[data-page=attacks]');
  await page.waitForSelector('#attacks-page:not([hidden])');
  await page.locator('#live:not([hidden])').waitFor();
  const loads = requests.filter((u) => u === url || u.endsWith('/index.html')).length;
  for (let i = 0; i < 6; i++) {
    execFileSync(env('APPEND_SCRIPT'), ['-f', env('EVENTLOG'), 'failed', attacker, 'admin', 'ATTACKER-PC']);
  }
  await page.locator(`#attacks-table tr[data-event="EventBlocked"][data-ip="${attacker}"]`).waitFor();
  if (requests.filter((u) => u === url || u.endsWith('/index.html')).length !== loads) {
    throw new Error('the page was loaded again');
  }
  await page.screenshot({ path: join(shots, 'attacks.png'), fullPage: true });

  step('the address is on Blocked');
  await page.click('[data-page=blocked]');
  const blockedRow = page.locator(`#blocked-table tr[data-ip="${attacker}"][data-agent="${agentId}"]`);
  await blockedRow.waitFor();
  await until('the block rule', ruleThere);
  const why = await blockedRow.locator('td').nth(2).textContent();
  if (why !== 'local') throw new Error(`the block is listed as "${why}", not "local"`);
  await page.screenshot({ path: join(shots, 'blocked.png'), fullPage: true });

  step('unblock');
  await blockedRow.locator('button.unblock').click();
  await until('the rule to go from the firewall', () => !ruleThere());
  await blockedRow.waitFor({ state: 'detached' });
  await page.screenshot({ path: join(shots, 'blocked-after-unblock.png'), fullPage: true });

  if (requests.some((u) => u.includes(token))) throw new Error('the token appeared in a URL');
  if (requests.some((u) => !u.startsWith(url.replace(/\/$/, '')))) {
    throw new Error(`the page asked elsewhere: ${requests.filter((u) => !u.startsWith(url)).join(' ')}`);
  }
  if (problems.length) throw new Error(problems.join('\n'));
  step('done');
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
  try {
    const pages = context.pages();
    if (pages.length) await pages[0].screenshot({ path: join(shots, 'failure.png'), fullPage: true });
  } catch { /* the failure itself is what matters */ }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
