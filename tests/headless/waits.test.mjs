// End to end: the launch's cancel and the back end's exit reach the waits outside transfers (the pause between
// sign-in polls, a Java inspection, a Java installation in flight), and a cancel sent right after Play is never lost.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { heldRequest, knobs, launcher, site, useLaunchSite } from './launch-site.mjs';
import { backendFor, control, until, untilChangedIn } from './support.mjs';

const machineJava = '/usr/lib/jvm/java-17-openjdk-amd64/bin/java';

useLaunchSite();

// The WARN and ERROR lines of a piece of the log, as "LEVEL message".
const complaints = (text) => text.split('\n').map((l) => / (WARN|ERROR) [^ ]+: (.*)$/.exec(l)).filter(Boolean)
    .map((m) => `${m[1]} ${m[2]}`);

// Whether a process runs (a zombie counts as gone).
function running(pid) {
    try {
        return !/^\d+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
        return false;
    }
}

// A java at `home`/bin/java that notes its pid, takes 8 s, notes that it answers, then answers like the machine's own.
function slowJava(home) {
    const java = path.join(home, 'bin', 'java');
    const pidFile = path.join(home, 'probe.pid');
    const answered = path.join(home, 'answered');
    fs.mkdirSync(path.dirname(java), { recursive: true });
    fs.writeFileSync(java, `#!/bin/sh\necho $$ > '${pidFile}'\nsleep 8\ntouch '${answered}'\nexec '${machineJava}' "$@"\n`,
        { mode: 0o755 });
    return {
        java,
        folder: home, // where its notes appear
        pid: () => (fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8')) : 0),
        answered: () => fs.existsSync(answered),
    };
}

test('launch_start and launch_cancel written in one write: every launch ends cancelled and no game starts', async (t) => {
    await knobs();
    const { backend, game } = await launcher(t, 'start-cancel');
    game();
    for (let round = 0; round < 20; round += 1) {
        // Both requests leave in one write: the cancel reaches the back end before the launch's task has begun.
        const write = backend.child.stdin.write.bind(backend.child.stdin);
        let text = '';
        backend.child.stdin.write = (chunk) => {
            text += chunk;
            return true;
        };
        const started = backend.request('launch_start', {}, 60_000);
        const cancelled = backend.request('launch_cancel');
        backend.child.stdin.write = write;
        write(text);
        const [start, cancel] = await Promise.all([started, cancelled]);
        assert.equal(cancel.value, null);
        assert.deepEqual({ ok: start.ok, error: start.error }, { ok: false, error: 'ui.launch.feedback.cancelled' },
            `round ${round}`);
    }
    assert.equal(backend.eventsNamed('game://log').length, 0, 'a game started');
});

test('a chosen Java that is a wrapper leaving a child behind is inspected when it exits, and used', async (t) => {
    await knobs();
    const { backend, game, log, env } = await launcher(t, 'wrapper-java');
    game();
    const wrapper = path.join(env.HOME, 'wrapped', 'bin', 'java');
    fs.mkdirSync(path.dirname(wrapper), { recursive: true });
    // The child holds the wrapper's output open for a minute after the wrapper has gone.
    fs.writeFileSync(wrapper, `#!/bin/sh\nsleep 60 &\n'${machineJava}' "$@"\n`, { mode: 0o755 });
    assert.equal((await backend.request('settings_set', { patch: { javaPath: wrapper, javaAuto: false } })).ok, true);

    const reply = await backend.request('launch_start', {}, 60_000);
    assert.equal(reply.ok, true, reply.error);
    const text = log();
    assert.ok(text.includes(`java selected java="${wrapper}"`), text);
    assert.ok(!text.includes('Java inspection timed out'), text);
    assert.ok(!text.includes('the chosen Java could not be inspected'), text);
    await backend.until('the game', () => backend.eventsNamed('game://exit').length > 0, 60_000);
});

test('a Java inspection that waits on a slow java ends at once on cancel and on exit', async (t) => {
    await t.test('cancel during the launch', async (st) => {
        await knobs();
        const { backend, game, env, log } = await launcher(st, 'slow-java-cancel');
        game();
        const slow = slowJava(path.join(env.HOME, 'slow'));
        assert.equal((await backend.request('settings_set', { patch: { javaPath: slow.java, javaAuto: false } })).ok,
            true);
        const before = log().length;
        const pending = backend.request('launch_start', {}, 60_000);
        const probe = await untilChangedIn(slow.folder, 'the inspection', () => slow.pid());
        assert.equal((await backend.request('launch_cancel')).value, null);
        const reply = await pending;
        assert.equal(reply.error, 'ui.launch.feedback.cancelled');
        // Ended, not waited for: the probe was killed before it answered.
        assert.equal(running(probe), false, 'the probe still runs');
        assert.equal(slow.answered(), false, 'the launch waited for the inspection');
        assert.deepEqual(complaints(log().slice(before)), ['WARN launch failed error=ui.launch.feedback.cancelled']);
    });
    await t.test('exit during java_list', async (st) => {
        const { backend, env } = backendFor(st, site, 'slow-java-list');
        // Found where the official game launcher keeps its runtimes.
        const slow = slowJava(path.join(env.HOME, '.minecraft', 'runtime', 'slow', 'linux', 'slow'));
        const pending = backend.request('java_list', {}, 60_000).catch((error) => error);
        const probe = await untilChangedIn(slow.folder, 'the inspection', () => slow.pid());
        backend.child.stdin.end();
        const [reply, exit] = await Promise.all([pending, backend.exited]);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.equal(running(probe), false, 'the probe still runs');
        assert.equal(slow.answered(), false, 'the exit waited for the inspection');
        if (!(reply instanceof Error) && reply.ok)
            assert.ok(!reply.value.some((r) => r.path === slow.java), 'the cut inspection was listed');
    });
});

test('closing while a Java archive downloads ends the installation as a close, with no provider complaints',
    { timeout: 60_000 }, async (t) => {
        await control(site, 'POST', '/__control/java', {});
        await knobs({ javaMajor: 99, holdPrefix: '/java/files/' });
        const { backend, game, log } = await launcher(t, 'java-download-close');
        game();
        const before = log().length;
        const pending = backend.request('launch_start', {}, 60_000).catch((error) => error);
        await heldRequest('the held Java archive');
        backend.child.stdin.end();
        const [reply, exit] = await Promise.all([pending, backend.exited]);
        assert.ok(!(reply instanceof Error), reply.message);
        assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: 'network: the launcher is closing' });
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.deepEqual(complaints(log().slice(before)), ['WARN launch failed error=network: the launcher is closing']);
        await knobs();
    });

// The timeout only bounds a back end that never exits.
test('closing stdin while a device sign-in waits between polls ends the back end at once', { timeout: 60_000 },
    async (t) => {
        await control(site, 'POST', '/__control/device', { interval: 60, pending: true });
        t.after(() => control(site, 'POST', '/__control/device', {}));
        const { backend } = backendFor(t, site, 'sign-in-exit');
        const polls = async () => (await control(site, 'GET', '/__control/requests')).body.slice(from)
            .filter((r) => r.path === '/api/v1/launcher/device/token').length;
        const from = (await control(site, 'GET', '/__control/requests')).body.length;
        const pending = backend.request('account_sign_in', {}, 60_000).catch((error) => error);
        await backend.until('account://device-auth', () => backend.eventsNamed('account://device-auth').length > 0);
        // The first poll has been answered "pending", so the sign-in sits in its 60 s pause.
        await until('the first poll', async () => (await polls()) > 0);
        backend.child.stdin.end();
        const [reply, exit] = await Promise.all([pending, backend.exited]);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.ok(!(reply instanceof Error), reply.message);
        assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: 'network: the launcher is closing' });
        assert.equal(await polls(), 1, 'polled again after the close');
    });
