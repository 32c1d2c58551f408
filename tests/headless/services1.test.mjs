// End to end: the launcher log (tail, share, folders), the game server's status and the news, through
// velmora-headless against the local community site, a real game server and hand-made TCP servers on 127.0.0.1.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startSite } from '../site/server.mjs';
import { closedPort, startGameServer, startRawStatusServer, statusAnswer, varint } from '../site/services1.mjs';
import { Backend, backendEnv, headlessBinary, makeScratch, untilChangedIn } from './support.mjs';

let site;
before(async () => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    site = await startSite();
});
after(() => site?.close());

// An `xdg-open` stand-in that records its whole argv (count first), one call per line group, and opens nothing.
function recordingOpener(dir) {
    const bin = path.join(dir, 'bin');
    const log = path.join(dir, 'opener-argv.txt');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\n{ printf '%s\\n' "$#"; printf '%s\\n' "$@"; } >> '${log}'\n`, { mode: 0o755 });
    const calls = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    // The calls written whole so far (a count line, then that many arguments), each as its arguments.
    const records = () => {
        const lines = calls().split('\n').slice(0, -1);
        const whole = [];
        for (let at = 0; at < lines.length && at + Number(lines[at]) < lines.length; at += 1 + Number(lines[at]))
            whole.push(lines.slice(at + 1, at + 1 + Number(lines[at])));
        return whole;
    };
    return { bin, folder: dir, calls, records };
}

// A back end of its own with extra environment (and a program in its place, such as a wrapper); closed when the test
// ends.
function startBackend(t, label, extraEnv = {}, binary = headlessBinary()) {
    const dir = makeScratch(t, label);
    const opener = recordingOpener(dir);
    const env = { ...backendEnv({ site, dir, opener }), ...extraEnv };
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const backend = new Backend({ binary, env, keyringDir });
    t.after(() => backend.close());
    const logs = path.join(env.AppData, 'Velmora', 'shared data', 'logs');
    return { backend, env, opener, logs };
}

// Puts a log file in the logs folder that counts as the newest one.
function writeNewestLog(logs, text) {
    fs.mkdirSync(logs, { recursive: true });
    const file = path.join(logs, 'velmora.log.2099-01-01');
    fs.writeFileSync(file, text);
    const later = new Date(Date.now() + 86_400_000);
    fs.utimesSync(file, later, later);
    return file;
}

function launcherLog(logs) {
    return fs.readdirSync(logs).filter((f) => f.startsWith('velmora.log.20') && !f.startsWith('velmora.log.2099'))
        .map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
}

function fetchText(url) {
    return new Promise((resolve, reject) => {
        https.get(url, { ca: site.ca }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (chunk) => {
                body += chunk;
            });
            res.on('end', () => resolve({ status: res.statusCode, body }));
        }).on('error', reject);
    });
}

test('logs_share uploads the newest log as one form field', async (t) => {
    const { backend, logs } = startBackend(t, 'share');
    const text = 'INFO plain line\r\nspecial + & = % ~ * é 日本\n\nlast line without break';
    writeNewestLog(logs, text);

    const reply = await backend.request('logs_share');
    assert.equal(reply.ok, true, reply.error);
    assert.match(reply.value, new RegExp(`^${site.baseUrl}/paste/[0-9a-f]+$`));
    // The paste holds exactly the file's text, as a standard form parser decoded it.
    const paste = await fetchText(reply.value);
    assert.equal(paste.body, text);

    const uploads = site.requests().filter((r) => r.path === '/1/log');
    assert.equal(uploads.length, 1);
    const [upload] = uploads;
    assert.equal(upload.method, 'POST');
    assert.equal(upload.headers['content-type'], 'application/x-www-form-urlencoded');
    assert.equal(upload.headers.authorization, undefined);
    const fields = [...new URLSearchParams(upload.body).entries()];
    assert.deepEqual(fields, [['content', text]]);
    // Space is "+", "*" stays, "~" is escaped: the WHATWG form serializer, not curl's escaping.
    assert.ok(upload.body.includes('special+%2B+%26+%3D+%25+%7E+*+%C3%A9'), upload.body);
});

test('logs_share refuses a paste reply without an address', async (t) => {
    const { backend, logs } = startBackend(t, 'share-no-url', {
        VELMORA_LOG_PASTE_URL: `${site.baseUrl}/paste-without-address/1/log`,
    });
    writeNewestLog(logs, 'something to share\n');
    const reply = await backend.request('logs_share');
    assert.deepEqual(reply, { id: reply.id, ok: false, error: 'Log upload failed.' });
});

test('logs_tail answers the last 400 lines of the newest log', async (t) => {
    const { backend, logs } = startBackend(t, 'tail');
    const lines = Array.from({ length: 1000 }, (_, i) => `line ${i + 1}`);
    writeNewestLog(logs, lines.join('\r\n') + '\r\n');
    const reply = await backend.request('logs_tail');
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.value, lines.slice(600));
});

// A newest log of `holes` bytes of holes (a sparse file) followed by `text`.
function writeNewestSparseLog(logs, holes, text, head = '') {
    const file = writeNewestLog(logs, head);
    fs.truncateSync(file, holes);
    fs.appendFileSync(file, text);
    const later = new Date(Date.now() + 86_400_000);
    fs.utimesSync(file, later, later);
    return file;
}

test('logs_tail reads only the end of a 1 GiB log, and a command sent meanwhile is answered', async (t) => {
    // Through a wrapper that names the back end's pid, for its peak memory.
    const pidDir = makeScratch(t, 'tail-huge-pid');
    const pidFile = path.join(pidDir, 'pid');
    const wrapper = path.join(pidDir, 'headless.sh');
    fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ > '${pidFile}'\nexec '${headlessBinary()}'\n`, { mode: 0o755 });
    const { backend, logs } = startBackend(t, 'tail-huge', {}, wrapper);
    const lines = Array.from({ length: 1000 }, (_, i) => `line ${i + 1}`);
    // An invalid byte at the start: a whole read would find the log is not UTF-8 and show nothing.
    writeNewestSparseLog(logs, 2 ** 30, '\n' + lines.join('\n') + '\n', Buffer.from([0xff, 0x0a]));
    // Both sent before either reply is read: the log's size keeps neither waiting.
    const [tail, settings] = await Promise.all([backend.request('logs_tail'), backend.request('settings_get')]);
    assert.equal(tail.ok, true, tail.error);
    assert.deepEqual(tail.value, lines.slice(600));
    assert.equal(settings.ok, true, settings.error);
    assert.equal(typeof settings.value, 'object');
    // Nothing near the log's size was ever held (a whole read takes over 1 GiB).
    const status = fs.readFileSync(`/proc/${fs.readFileSync(pidFile, 'utf8').trim()}/status`, 'utf8');
    const peak = Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
    assert.ok(peak < 256 * 2 ** 20, `peak memory ${peak} bytes`);
});

test('logs_share sends the end of a long log, as much as the paste service keeps', async (t) => {
    const { backend, logs } = startBackend(t, 'share-long');
    const uploaded = async () => {
        const reply = await backend.request('logs_share', {}, 60_000);
        assert.equal(reply.ok, true, reply.error);
        const upload = site.requests().filter((r) => r.path === '/1/log').at(-1);
        return new URLSearchParams(upload.body).get('content');
    };
    // More lines than the service keeps (25,000): the last ones.
    const short = Array.from({ length: 25_010 }, (_, i) => `line ${i + 1}`);
    writeNewestLog(logs, short.join('\n') + '\n');
    assert.equal(await uploaded(), short.slice(10).join('\n') + '\n');

    // More bytes than it keeps (10 MiB), after 1 GiB of holes: the last 10 MiB, from the first line that starts there.
    const long = Array.from({ length: 12_000 }, (_, i) => `line ${i + 1} `.padEnd(999, 'x')).join('\n') + '\n';
    writeNewestSparseLog(logs, 2 ** 30, long);
    const limit = 10 * 1024 * 1024;
    const content = await uploaded();
    assert.ok(content.length <= limit, `${content.length} bytes`);
    assert.equal(content, long.slice(long.indexOf('\n', long.length - limit) + 1));
});

test('open_folder runs the opener with the folder and refuses unknown keys', async (t) => {
    const { backend, env, opener } = startBackend(t, 'folders');
    const reply = await backend.request('open_folder', { folder: 'logs' });
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.value, null);
    const logs = path.join(env.AppData, 'Velmora', 'shared data', 'logs');
    // The opener runs beside the reply: its record is waited for.
    await untilChangedIn(opener.folder, 'the opener', () => opener.records().length >= 1, 5_000);
    assert.equal(opener.calls(), `1\n${logs}\n`);

    const screenshots = path.join(env.AppData, 'Velmora', 'game data', 'screenshots');
    assert.equal(fs.existsSync(screenshots), false);
    const shots = await backend.request('open_folder', { folder: 'screenshots' });
    assert.equal(shots.ok, true, shots.error);
    assert.equal(fs.statSync(screenshots).isDirectory(), true);

    const callCount = () => opener.calls().split('\n').filter((l) => l === '1').length;
    await untilChangedIn(opener.folder, 'the second opener', () => opener.records().length >= 2, 5_000);
    assert.equal(callCount(), 2);
    for (const key of ['mods', 'Logs']) {
        const refused = await backend.request('open_folder', { folder: key });
        assert.equal(refused.ok, false, key);
        assert.equal(refused.error, `There is no ${key} folder.`, key);
    }
    // Nothing was started for the refused keys.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(callCount(), 2);
});

test('server_status reads a real game server', async (t) => {
    const favicon = `data:image/png;base64,${Buffer.from('not really a png').toString('base64')}`;
    const game = await startGameServer({ motd: 'A §lGreat§r  Server', maxPlayers: 20, players: ['Steve', ' ', 'Alex'], favicon });
    t.after(() => game.close());
    const { backend } = startBackend(t, 'status', { VELMORA_DEFAULT_SERVER_ADDRESS: game.address });
    const reply = await backend.request('server_status');
    assert.equal(reply.ok, true, reply.error);
    const { latencyMs, ...rest } = reply.value;
    assert.deepEqual(rest, {
        address: game.address, online: true, players: 3, maxPlayers: 20, sample: ['Steve', 'Alex'],
        motd: 'A Great Server', favicon,
    });
    assert.deepEqual(Object.keys(reply.value), ['address', 'online', 'players', 'maxPlayers', 'sample', 'latencyMs', 'motd', 'favicon']);
    assert.ok(Number.isInteger(latencyMs) && latencyMs >= 0 && latencyMs < 4000, `latencyMs ${latencyMs}`);
});

test('server_status answers offline with the reason in the log', async (t) => {
    const silent = await startRawStatusServer(null);
    t.after(() => silent.close());
    const servers = [
        ['never answers', silent.address, `${silent.address} did not answer in time`],
        ['refused port', `127.0.0.1:${await closedPort()}`, 'Connection refused'],
        // A name with a space fails in the resolver itself: nothing leaves the machine.
        ['unresolvable name', 'no such host', 'no such host: '],
        ['endless length', Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0x01]), 'a number in the answer never ended'],
        ['length beyond 1 MiB', varint(1048577), 'a 1048577-byte packet is not a status answer'],
        ['negative player count', statusAnswer('{"players":{"max":10,"online":-1}}'), 'json: '],
    ];
    const cases = await Promise.all(servers.map(async ([label, target, expected]) => {
        let address = target;
        if (Buffer.isBuffer(target)) {
            const raw = await startRawStatusServer(target);
            t.after(() => raw.close());
            address = raw.address;
        }
        return { label, address, expected, ...startBackend(t, `offline-${label.replaceAll(' ', '-')}`, { VELMORA_DEFAULT_SERVER_ADDRESS: address }) };
    }));

    await Promise.all(cases.map(async ({ label, address, expected, backend, logs }) => {
        // Timed from a back end that is up, not from its start.
        await backend.request('settings_get');
        const started = Date.now();
        const reply = await backend.request('server_status');
        const took = Date.now() - started;
        assert.equal(reply.ok, true, `${label}: ${reply.error}`);
        assert.deepEqual(reply.value, {
            address, online: false, players: 0, maxPlayers: 0, sample: [], latencyMs: null, motd: null, favicon: null,
        }, label);
        assert.ok(took < 8000, `${label}: took ${took} ms`);
        if (label === 'never answers') assert.ok(took >= 3900, `${label}: gave up after ${took} ms`);
        const line = launcherLog(logs).split('\n').find((l) => l.includes('the game server did not answer a status ping'));
        assert.ok(line, `${label}: no log event`);
        assert.ok(line.includes('DEBUG') && line.includes('velmora_lib::ipc::commands'), line);
        assert.ok(line.includes(expected), `${label}: ${line}`);
    }));
});

test('news_list hands over the site posts and its failure', async (t) => {
    const { backend } = startBackend(t, 'news');
    const reply = await backend.request('news_list');
    assert.equal(reply.ok, true, reply.error);
    const image = (name) => `${site.baseUrl}/news/images/${name}.png`;
    assert.deepEqual(reply.value, [
        {
            id: 'news-3', title: 'Winter festival on Thornvale',
            excerpt: 'Lanterns, ice races and a new market square until the end of the month.',
            content: 'The winter festival has begun.\n\nVisit the market square for lanterns, hot cider and the ice race track.',
            imageUrl: image('winter'), publishedAt: '2026-12-10T18:00:00Z',
        },
        {
            id: 'news-2', title: 'Launcher 1.0.7', excerpt: 'Faster build checks and a refreshed wardrobe.',
            content: 'This update speeds up the build check before each launch and brings the new wardrobe.',
            imageUrl: image('launcher'), publishedAt: '2026-12-02T12:30:00Z',
        },
        { id: 'news-1', title: 'Server maintenance on Sunday', excerpt: null, content: null, imageUrl: null, publishedAt: null },
    ]);
    const request = site.requests().filter((r) => r.path === '/api/v1/launcher/news').at(-1);
    assert.equal(request.headers.authorization, undefined);

    const { backend: outage } = startBackend(t, 'news-outage', { VELMORA_SITE_BASE_URL: `${site.baseUrl}/site-outage` });
    const failed = await outage.request('news_list');
    assert.equal(failed.ok, false);
    assert.equal(failed.error, 'The news service is resting.');
});
