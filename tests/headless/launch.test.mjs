// End to end: the built back end launches the stand-in game from the local community site: access check, both
// synchronisations, Java, the authlib-injector stand-in, the game session, the game's output and its exit.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { agentMavenPath } from '../site/launch.mjs';
import { gameExit, gameLines, heldRequest, knobs, launcher, site, siteRequests, useLaunchSite } from './launch-site.mjs';
import { control } from './support.mjs';

useLaunchSite();

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const fileRequest = (r) => r.method === 'GET' && /^\/(runtime\/files|modpack\/files|maven2)\//.test(r.path);

// The progress events and the reply of one launch_start.
async function launch(backend) {
    const from = backend.events.length;
    const reply = await backend.request('launch_start', {}, 60_000);
    const progress = backend.events.slice(from).filter((e) => e.event === 'launch://progress').map((e) => e.payload);
    return { reply, progress };
}

const phasesOf = (progress) => progress.map((p) => p.phase).filter((phase, i, all) => phase !== all[i - 1]);

const failed = (text) => ({ phase: 'failed', messageKey: 'ui.launch.feedback.failed', messageArgs: [text], fraction: null,
    transferredBytes: null, totalBytes: null, bytesPerSecond: null });

test('a full launch runs the stand-in game, and a second one fetches no file', async (t) => {
    await knobs();
    const { backend, folders, game, log } = await launcher(t, 'launch-full');
    game({ lines: 3 });

    const { reply, progress } = await launch(backend);
    assert.deepEqual(reply, { id: reply.id, ok: true, value: null }, backend.stderr);
    assert.deepEqual(phasesOf(progress),
        ['checkingAccess', 'syncingRuntime', 'syncingModpack', 'preparingMinecraft', 'startingGame', 'running']);
    assert.deepEqual(progress[0], { phase: 'checkingAccess', messageKey: 'ui.launch.feedback.checking_access',
        messageArgs: [], fraction: null, transferredBytes: null, totalBytes: null, bytesPerSecond: null });
    assert.deepEqual(progress.at(-1), { phase: 'running', messageKey: null, messageArgs: [], fraction: null,
        transferredBytes: null, totalBytes: null, bytesPerSecond: null });
    const perFile = progress.filter((p) => p.phase === 'syncingRuntime' && p.messageArgs.length === 3);
    assert.ok(perFile.length >= 3, 'one runtime event per file');
    assert.deepEqual(perFile.at(-1).messageArgs.slice(1), ['3', '3']);

    const exit = await gameExit(backend);
    assert.equal(exit.payload, 0);
    const lines = gameLines(backend);
    assert.match(lines[0], /^Stand-in game started with Java /);
    assert.ok(lines.includes(`agent ${site.baseUrl}/api/yggdrasil`), 'the agent got the authentication server');
    assert.ok(lines.includes('library Thornvale stand-in library 1.0'));
    assert.deepEqual(lines.slice(-4), ['game line 1 of 3', 'game line 2 of 3', 'game line 3 of 3', 'Stand-in game exiting with 0']);
    assert.ok(lines.includes('arg Aster'));
    const accessToken = lines[lines.indexOf('arg --accessToken') + 1].slice(4);
    assert.match(accessToken, /^gat_/);

    // The logged command line hides the game's token; the account file never holds it.
    const text = log();
    const [command] = text.split('\n').filter((l) => l.includes('launching minecraft'));
    assert.ok(command.includes('--accessToken ***'), command);
    assert.ok(!text.includes(accessToken), 'no game token in the log');
    assert.match(text, /INFO velmora_lib::ipc::commands: java selected java="[^"]+" version=\d+\.\d+\.\d+/);
    const account = fs.readFileSync(path.join(folders.shared, 'account.json'), 'utf8');
    assert.ok(!account.includes(accessToken));
    assert.equal(JSON.parse(account).accessToken, '');
    assert.equal(JSON.parse(account).clientToken, '');
    assert.equal(sha256(fs.readFileSync(path.join(folders.shared, 'authlib-injector.jar'))), site.env.VELMORA_AUTHLIB_INJECTOR_SHA256);

    const before = (await siteRequests()).length;
    const second = await launch(backend);
    assert.equal(second.reply.ok, true, second.reply.error);
    assert.equal(phasesOf(second.progress).at(-1), 'running');
    await gameExit(backend, backend.events.indexOf(exit) + 1);
    assert.deepEqual((await siteRequests()).slice(before).filter(fileRequest).map((r) => r.path), []);
});

test('one launch at a time: a second launch_start is refused while one runs or the game is up', async (t) => {
    await knobs();
    const { backend, game } = await launcher(t, 'launch-twice');
    game({ hold: true });

    const from = backend.events.length;
    const [a, b] = await Promise.all([backend.request('launch_start', {}, 60_000), backend.request('launch_start', {}, 60_000)]);
    const refused = [a, b].filter((r) => !r.ok);
    assert.equal([a, b].filter((r) => r.ok).length, 1, JSON.stringify([a, b]));
    assert.deepEqual(refused.map((r) => r.error), ['Minecraft is already running.']);
    const progress = backend.events.slice(from).filter((e) => e.event === 'launch://progress').map((e) => e.payload);
    assert.equal(progress.filter((p) => p.phase === 'checkingAccess').length, 1, 'the refusal sends no event');
    assert.equal(progress.filter((p) => p.phase === 'failed').length, 0);

    await backend.until('the waiting game', () => gameLines(backend, from).includes('Stand-in game waiting'));
    const third = await backend.request('launch_start');
    assert.equal(third.error, 'Minecraft is already running.');

    const stopped = backend.events.length;
    assert.equal((await backend.request('launch_stop_game')).ok, true);
    assert.equal((await gameExit(backend, stopped)).payload, 0);
});

// The files at their final names under `folder` (a `.part` may stay for a later resume).
const finished = (folder) => (fs.existsSync(folder)
    ? fs.readdirSync(folder, { recursive: true }).filter((name) => !String(name).endsWith('.part')
        && fs.statSync(path.join(folder, String(name))).isFile())
    : []);

// The messages of the WARN lines in a piece of the log.
const warnings = (text) => text.split('\n').map((l) => / WARN [^ ]+: (.*)$/.exec(l)?.[1]).filter(Boolean);

// The launch_start of `backend` while the site holds one of its requests back, cancelled once the site holds it.
async function cancelWhileHeld(backend) {
    const from = backend.events.length;
    const pending = backend.request('launch_start', {}, 60_000);
    await heldRequest('the held request');
    assert.equal((await backend.request('launch_cancel')).value, null);
    const reply = await pending;
    const progress = backend.events.slice(from).filter((e) => e.event === 'launch://progress').map((e) => e.payload);
    return { reply, progress };
}

test('a cancel ends the request or download the site holds back with exactly its own text and no warning', async (t) => {
    const lib = 'libraries/org/thornvale/standin/standin-lib/1.0/standin-lib-1.0.jar';
    const cases = [
        { name: 'runtime manifest', knobs: { holdPrefix: '/runtime/public/manifest' } },
        { name: 'runtime file', knobs: { holdFile: lib }, folder: (f) => path.join(f.game, path.dirname(lib)) },
        { name: 'modpack file', knobs: { holdPrefix: '/modpack/files/' }, folder: (f) => path.join(f.game, 'mods') },
        { name: 'Azul lookup', knobs: { javaMajor: 99, holdPrefix: '/azul/' } },
        // Azul has nothing to offer, which is worth its warning; the cut Adoptium lookup is not.
        { name: 'Adoptium lookup', java: { azul: 'empty' }, knobs: { javaMajor: 99, holdPrefix: '/adoptium/' },
            warnings: ['Azul Java lookup failed'] },
        { name: 'Java archive', knobs: { javaMajor: 99, holdPrefix: '/java/files/' },
            folder: (f, env) => path.join(env.LocalAppData, 'Velmora', 'cache', 'downloads', 'java') },
        { name: 'authlib-injector jar', knobs: { holdPrefix: '/maven2/' } },
        { name: 'game session', knobs: { session: 'hold' } },
    ];
    for (const c of cases) {
        await t.test(c.name, async (st) => {
            await control(site, 'POST', '/__control/java', c.java ?? {});
            await knobs(c.knobs);
            const { backend, folders, game, env, log } = await launcher(st, `launch-cancel-${cases.indexOf(c)}`);
            game();
            const before = log().length;
            const { reply, progress } = await cancelWhileHeld(backend);

            assert.equal(reply.error, 'ui.launch.feedback.cancelled');
            assert.ok((await control(site, 'GET', '/__control/launch')).body.held > 0, 'the site still holds the reply');
            if (c.folder) assert.deepEqual(finished(c.folder(folders, env)), [], 'nothing at a final name');
            assert.deepEqual(progress.filter((p) => p.phase === 'failed'), [failed('ui.launch.feedback.cancelled')]);
            assert.deepEqual(progress.at(-1), failed('ui.launch.feedback.cancelled'));
            // The one warning of a failed launch, with the cancel's text; nothing about what the cancel cut.
            const added = warnings(log().slice(before)).filter((w) => !(c.warnings ?? []).some((e) => w.startsWith(e)));
            assert.deepEqual(added, ['launch failed error=ui.launch.feedback.cancelled']);
        });
    }
    await control(site, 'POST', '/__control/java', {});

    // The next launch, with nothing held, completes.
    await knobs();
    const { backend, game } = await launcher(t, 'launch-cancel-next');
    game();
    const next = await launch(backend);
    assert.equal(next.reply.ok, true, next.reply.error);
    assert.equal((await gameExit(backend)).payload, 0);
});

test('a cancel during the account steps keeps the launcher session the site renewed on the way', async (t) => {
    // The launcher is told its tokens last 20 s, so every account step of a launch refreshes them first.
    const lifetime = { tokenLifetime: 20 };
    const cases = [
        { name: 'profile read after a refresh', knobs: { holdPrefix: '/api/v1/launcher/profile' } },
        { name: 'game session after a refresh', knobs: { session: 'hold' } },
        { name: 'game session retried after a 401 and a refresh', knobs: { session: 'unauthorized-then-hold' } },
    ];
    for (const c of cases) {
        await t.test(c.name, async (st) => {
            await knobs(lifetime);
            const { backend, folders, game } = await launcher(st, `launch-cancel-session-${cases.indexOf(c)}`);
            game();
            const from = (await siteRequests()).length;
            await knobs({ ...lifetime, ...c.knobs });
            const { reply } = await cancelWhileHeld(backend);
            assert.equal(reply.error, 'ui.launch.feedback.cancelled');

            // Released; the stored refresh token is the last one the site issued, so the account refreshes again.
            await knobs(lifetime);
            const refreshed = await backend.request('account_refresh');
            assert.equal(refreshed.ok, true, refreshed.error);
            assert.notEqual(refreshed.value, null, 'still signed in');
            assert.ok(fs.existsSync(path.join(folders.shared, 'account.json')));
            const sent = (await siteRequests()).slice(from)
                .filter((r) => r.path === '/api/v1/launcher/token/refresh').map((r) => r.body.refresh_token);
            assert.ok(sent.length >= 2, JSON.stringify(sent));
            assert.equal(new Set(sent).size, sent.length, 'a retired refresh token was sent again');
        });
    }
    await knobs();
});

// The timeout only bounds a back end that never exits (its group is then killed when the test ends).
test('closing stdin during a held download ends the back end at once', { timeout: 60_000 }, async (t) => {
    await knobs({ holdFile: 'libraries/org/thornvale/standin/standin-lib/1.0/standin-lib-1.0.jar' });
    const { backend, game } = await launcher(t, 'launch-exit');
    game();
    const pending = backend.request('launch_start', {}, 60_000).catch((error) => error);
    await heldRequest('the held download');
    backend.child.stdin.end();
    // Its own exit, with nothing here to kill it: the transfer in flight ends because the launcher closes (not by a
    // stall limit, and while the site still holds the file), the launch answers so, and the back end exits with 0.
    const [reply, exit] = await Promise.all([pending, backend.exited]);
    assert.ok(!(reply instanceof Error), reply.message);
    assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: 'network: the launcher is closing' });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.ok((await control(site, 'GET', '/__control/launch')).body.held > 0, 'the site still holds the reply');
    await knobs();
});

test('sign-out during the game-session request fails the launch and writes no account back', async (t) => {
    await knobs({ session: 'hold' });
    const { backend, folders, game } = await launcher(t, 'launch-signout');
    game();

    const pending = backend.request('launch_start', {}, 60_000);
    await heldRequest('the held game session');
    assert.equal((await backend.request('account_sign_out')).ok, true);
    // Sign-out cancels the launch, which ends the held request itself.
    const reply = await pending;
    assert.equal(reply.error, 'ui.launch.feedback.cancelled');
    await control(site, 'POST', '/__control/launch/release');
    assert.equal(fs.existsSync(path.join(folders.shared, 'account.json')), false);
    assert.equal((await backend.request('account_state')).value, null);
    assert.equal(backend.eventsNamed('game://log').length, 0);
});

test('runtime manifest problems stop the launch with their own texts', async (t) => {
    const { backend, game, log } = await launcher(t, 'launch-manifest');
    game();
    const fallback = 'The prepared runtime is unavailable and local loader installation is not implemented yet: ';
    const cases = [
        { knobs: { runtimeManifest: 'unavailable' },
            error: `${fallback}Runtime manifest unavailable: Runtime manifests are being rebuilt.`,
            warning: 'runtime manifest unavailable; falling back to the loader installer' },
        { knobs: { platform: 'windows-x64' },
            error: `${fallback}Runtime manifest platform windows-x64 does not match current platform linux-x64.`,
            warning: 'runtime manifest rejected; falling back to the loader installer' },
        { knobs: { runtimeManifest: 'bad-signature' }, error: 'Runtime manifest signature is invalid.', warning: null },
    ];
    for (const c of cases) {
        await knobs(c.knobs);
        const before = log().length;
        const { reply, progress } = await launch(backend);
        assert.equal(reply.error, c.error, JSON.stringify(c.knobs));
        assert.deepEqual(progress.at(-1), failed(c.error), JSON.stringify(c.knobs));
        const added = log().slice(before);
        assert.equal(added.includes('falling back to the loader installer'), c.warning !== null, `${JSON.stringify(c.knobs)}: ${added}`);
        if (c.warning) assert.ok(added.includes(c.warning), `${JSON.stringify(c.knobs)}: ${added}`);
    }
    // A manifest for this platform in other letters is accepted.
    await knobs({ platform: 'LINUX-X64 ' });
    const accepted = await launch(backend);
    assert.equal(accepted.reply.ok, true, accepted.reply.error);
    await gameExit(backend);
});

test('a version file that names a place outside the game folder stops the launch before the game starts', async (t) => {
    const { backend, game } = await launcher(t, 'launch-version-paths');
    game();
    const library = (libraryPath) => ({ libraries: [{ name: 'x:x:1', downloads: { artifact: { path: libraryPath } } }] });
    const cases = [
        [{ inheritsFrom: '/tmp/x/parent' }, '/tmp/x/parent'],
        [{ inheritsFrom: '../../shared data/parent' }, '../../shared data/parent'],
        [library('/etc/passwd'), '/etc/passwd'],
        [library('../../../outside.jar'), '../../../outside.jar'],
        [{ jar: '../../outside' }, '../../outside'],
    ];
    for (const [patch, named] of cases) {
        await knobs({ versionPatch: patch });
        const from = backend.events.length;
        const { reply, progress } = await launch(backend);
        const text = `Unsafe managed path: ${named}`;
        assert.equal(reply.error, text, JSON.stringify(patch));
        assert.deepEqual(progress.at(-1), failed(text), JSON.stringify(patch));
        assert.ok(!progress.some((p) => p.phase === 'startingGame'), JSON.stringify(patch));
        assert.equal(gameLines(backend, from).length, 0, JSON.stringify(patch));
    }
    await knobs();
    const fine = await launch(backend);
    assert.equal(fine.reply.ok, true, fine.reply.error);
    await gameExit(backend);
});

test('a FIFO at a SYNC path of the modpack is replaced; cancel answers and the back end exits when stdin closes', async (t) => {
    await knobs();
    await control(site, 'POST', '/__control/build/scenario?name=community');
    t.after(() => control(site, 'POST', '/__control/build/scenario?name='));
    const { backend, folders, game } = await launcher(t, 'launch-fifo');
    game();
    const fifo = path.join(folders.game, 'mods', 'thornvale-core-2.0.0.jar');
    fs.mkdirSync(path.dirname(fifo), { recursive: true });
    execFileSync('mkfifo', [fifo]);

    const { reply } = await launch(backend);
    assert.equal(reply.ok, true, reply.error);
    assert.ok(fs.lstatSync(fifo).isFile(), 'the FIFO was replaced by the mod');
    assert.equal(fs.readFileSync(fifo, 'utf8'), 'Thornvale core 2.0.0\n');
    await gameExit(backend);

    // Again after the state recorded the mod: a FIFO in its place is damaged, not current.
    fs.rmSync(fifo);
    execFileSync('mkfifo', [fifo]);
    const from = backend.events.length;
    const again = await launch(backend);
    assert.equal(again.reply.ok, true, again.reply.error);
    assert.ok(fs.lstatSync(fifo).isFile());
    await gameExit(backend, from);

    assert.deepEqual((await backend.request('launch_cancel')).value, null);
    assert.deepEqual(await backend.close(), { code: 0, signal: null });
});

test('access and game-session answers of the site', async (t) => {
    const { backend, game } = await launcher(t, 'launch-session');
    game();
    const cases = [
        { knobs: { canJoin: false }, error: 'ui.launch.status.pass' },
        { knobs: { session: 'other-profile' }, error: 'The game session belongs to another profile.' },
        { knobs: { session: 'unauthorized-once' }, error: null },
    ];
    for (const c of cases) {
        await knobs(c.knobs);
        const before = (await siteRequests()).length;
        const { reply, progress } = await launch(backend);
        const requests = (await siteRequests()).slice(before).map((r) => `${r.method} ${r.path}`);
        if (c.error) {
            assert.equal(reply.error, c.error, JSON.stringify(c.knobs));
            assert.deepEqual(progress.at(-1), failed(c.error), JSON.stringify(c.knobs));
            continue;
        }
        assert.equal(reply.ok, true, `${JSON.stringify(c.knobs)}: ${reply.error}`);
        const sessionSteps = requests.filter((r) => /game-session|token\/refresh/.test(r));
        assert.deepEqual(sessionSteps, ['POST /api/v1/launcher/game-session', 'POST /api/v1/launcher/token/refresh',
            'POST /api/v1/launcher/game-session'], JSON.stringify(c.knobs));
        await gameExit(backend);
    }
});

test('Java: the player\'s chosen runtime, else a managed installation when nothing installed is new enough', async (t) => {
    await knobs();
    await control(site, 'POST', '/__control/java', {});
    const { backend, game, log, env } = await launcher(t, 'launch-java');
    game();
    // A path of its own (a link to the machine's Java), so the log shows which one was chosen.
    const bin = path.join(env.HOME, 'chosen-java', 'bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.symlinkSync(fs.realpathSync('/usr/bin/java'), path.join(bin, 'java'));
    const set = await backend.request('settings_set', { patch: { javaPath: path.join(bin, 'java'), javaAuto: false } });
    assert.equal(set.ok, true, set.error);

    const { reply } = await launch(backend);
    assert.equal(reply.ok, true, reply.error);
    assert.ok(log().includes(`java selected java="${path.join(bin, 'java')}"`), log());
    const exit = await gameExit(backend);

    // A pack that needs a Java no installed runtime has: the chosen one is too old, discovery finds nothing
    // either, so the vendors' stand-in runtime is installed and the game runs on it.
    await knobs({ javaMajor: 99 });
    const from = backend.events.indexOf(exit) + 1;
    const managed = await launch(backend);
    assert.equal(managed.reply.ok, true, managed.reply.error);
    assert.ok(log().includes('the chosen Java is too old for this pack; falling back chosen=17 required=99'), log());
    assert.ok(log().includes('no suitable Java found; downloading one required_version=99'), log());
    assert.ok(managed.progress.some((p) => p.phase === 'preparingMinecraft' && p.fraction !== null), 'download progress');
    await gameExit(backend, from);
    const runtimeDir = path.join(env.LocalAppData, 'Velmora', 'runtime');
    assert.ok(gameLines(backend, from)[0].startsWith('Stand-in game started with Java 17'), gameLines(backend, from)[0]);
    assert.ok(gameLines(backend, from)[0].includes(` from ${runtimeDir}/`), gameLines(backend, from)[0]);
});

test('the modpack\'s required resource packs are enabled in options.txt before the game starts', async (t) => {
    await knobs();
    await control(site, 'POST', '/__control/build/scenario?name=community');
    t.after(() => control(site, 'POST', '/__control/build/scenario?name='));
    const { backend, folders, game } = await launcher(t, 'launch-packs');
    game();
    const { reply } = await launch(backend);
    assert.equal(reply.ok, true, reply.error);
    const options = fs.readFileSync(path.join(folders.game, 'options.txt'), 'utf8');
    const packs = options.split('\n').find((l) => l.startsWith('resourcePacks:'));
    assert.deepEqual(JSON.parse(packs.slice('resourcePacks:'.length)), ['file/Alpha', 'file/Beta.zip']);
    await gameExit(backend);
});

test('the agent jar: a tampered file is replaced, a tampered download fails the launch', async (t) => {
    await knobs();
    const { backend, folders, game } = await launcher(t, 'launch-agent');
    game();
    const jar = path.join(folders.shared, 'authlib-injector.jar');
    fs.mkdirSync(folders.shared, { recursive: true });
    fs.writeFileSync(jar, 'not the agent');

    const first = await launch(backend);
    assert.equal(first.reply.ok, true, first.reply.error);
    assert.equal(sha256(fs.readFileSync(jar)), site.env.VELMORA_AUTHLIB_INJECTOR_SHA256);
    const exit = await gameExit(backend);
    assert.ok(gameLines(backend).includes(`agent ${site.baseUrl}/api/yggdrasil`));

    await knobs({ agent: 'tampered' });
    fs.rmSync(jar);
    const second = await launch(backend);
    assert.match(second.reply.error ?? '', /^Could not prepare authlib-injector: Downloaded file failed integrity verification/);
    assert.equal(fs.existsSync(jar), false);
    assert.equal(gameLines(backend, backend.events.indexOf(exit) + 1).length, 0);
    assert.ok((await siteRequests()).some((r) => r.path === agentMavenPath));
});
