// End to end: the built back end against a hostile site and broken local files. Deeply nested replies give error
// answers and the back end keeps answering; no token ever reaches a log line or an error answer; a failing opener
// fails the device sign-in.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ensurePki } from '../site/server.mjs';
import { backendFor, headlessBinary } from './support.mjs';

const binary = headlessBinary();
const secretMark = 'Q2hhcmxpZUJyb3duU2VjcmV0'; // part of every token handed out below
const token = (prefix) => `${prefix}_${secretMark}${Math.random().toString(36).slice(2)}`;
const nested = (depth, inner = 'null') => '['.repeat(depth) + inner + ']'.repeat(depth);

// A site whose answers each test chooses: route key "METHOD /path" -> () => [status, body text].
let site;
before(async () => {
    const pki = ensurePki();
    const answers = new Map();
    const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
        req.resume();
        req.on('end', () => {
            const answer = answers.get(`${req.method} ${new URL(req.url, 'https://x').pathname}`);
            const [status, body] = answer ? answer() : [404, '{"message":"Not found."}'];
            res.writeHead(status, { 'content-type': 'application/json' });
            res.end(body);
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `https://127.0.0.1:${server.address().port}`;
    site = {
        baseUrl: base,
        answers,
        env: {
            VELMORA_SITE_BASE_URL: base,
            VELMORA_CA_FILE: pki.caFile,
            VELMORA_MANIFEST_SIGNING_KEY: pki.signingPublicKey,
            VELMORA_DISCORD_CDN_BASE_URL: base,
            VELMORA_MODRINTH_API_BASE_URL: `${base}/modrinth/v2`,
            VELMORA_LOG_PASTE_URL: `${base}/1/log`,
            VELMORA_DEFAULT_SERVER_ADDRESS: '127.0.0.1',
        },
        close: () => new Promise((resolve) => {
            server.close(() => resolve());
            server.closeAllConnections();
        }),
    };
});
after(() => site?.close());

const sharedData = (env) => path.join(env.AppData, 'Velmora', 'shared data');

// An account.json with plain-text tokens (the form a file may hold before its first save).
function writeAccount(env, { webToken, refreshToken, expiresAt }) {
    fs.mkdirSync(sharedData(env), { recursive: true });
    const account = {
        identifier: '0f8fad5b-d9cb-469f-a165-70867728950e', username: 'Aster', uuid: '5f3c9a7e-2b41-4d8e-9c6a-1e0f7b3d2a94',
        accessToken: '', clientToken: '', webToken, refreshToken, webTokenExpiresAt: expiresAt, tokenType: 'Bearer',
        userId: '42', servers: [], discordId: null, discordUsername: null, discordGlobalName: null, discordAvatar: null,
        role: null, status: null, hasGamePass: true, canJoin: true, canChangeUsernameOnce: false, activeSkinUrl: null,
        activeSkinModel: null, backendBaseUrl: site.baseUrl,
    };
    const file = path.join(sharedData(env), 'account.json');
    fs.writeFileSync(file, JSON.stringify(account, null, 2));
    return file;
}

// A back end started on an account.json written first (and changed by `edit`, when given).
async function withAccount(t, label, tokens, edit = (text) => text) {
    const run = backendFor(t, site, label);
    await run.backend.close();
    const file = writeAccount(run.env, tokens);
    fs.writeFileSync(file, edit(fs.readFileSync(file, 'utf8')));
    return { env: run.env, backend: run.restart() };
}

function logText(env) {
    const dir = path.join(sharedData(env), 'logs');
    return fs.existsSync(dir) ? fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('') : '';
}

const farFuture = () => Math.floor(Date.now() / 1000) + 86_400;
const profileWith = (member) => `{"profile":{"uuid":"5f3c9a7e2b414d8e9c6a1e0f7b3d2a94","username":"Aster",` +
    `"has_game_pass":true,"can_join":true,${member}}}`;

test('replies nested 200,000 deep give error answers and the back end keeps answering', async (t) => {
    assert.ok(fs.existsSync(binary), `${binary} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const { backend } = await withAccount(t, 'hostile-nesting', { webToken: token('vat'), refreshToken: token('vrt'), expiresAt: farFuture() });
    site.answers.set('GET /api/v1/launcher/skins', () => [200, '{"skins":[],"presets":[]}']);

    const cases = [
        ['account_refresh', {}, `"discord":${nested(200_000)}`],
        ['account_refresh', {}, `"skin":{"url":${nested(200_000, '"x"')}}`],
        ['skins_list', {}, `"discord":{"id":${nested(200_000)}}`],
        ['account_refresh', {}, `"discord":${'{"a":'.repeat(200_000)}1${'}'.repeat(200_000)}`],
    ];
    for (const [command, args, member] of cases) {
        site.answers.set('GET /api/v1/launcher/profile', () => [200, profileWith(member)]);
        const reply = await backend.request(command, args, 30_000);
        assert.equal(reply.ok, false, `${command} accepted a reply nested 200,000 deep`);
        assert.match(reply.error, /^json: parse error at line 1, column \d+: nesting deeper than 512 levels$/, command);
        const state = await backend.request('account_state');
        assert.equal(state.ok, true, `${command}: the back end still answers`);
    }

    // The stored account was left as it was: a refresh that fails with a reader error signs nothing out.
    assert.equal((await backend.request('account_state')).value.access, 'allowed');
    const { code, signal } = await backend.close();
    assert.equal(signal, null, backend.stderr);
    assert.equal(code, 0, backend.stderr);
});

test('manifests nested 200,000 deep fail the build commands and the launch, and the back end keeps answering', async (t) => {
    const { backend } = await withAccount(t, 'hostile-manifests', { webToken: token('vat'), refreshToken: token('vrt'), expiresAt: farFuture() });
    site.answers.set('GET /api/v1/launcher/profile', () => [200, profileWith('"discord":null')]);
    site.answers.set('GET /modpack/public/manifest', () => [200, `{"schemaVersion":1,"files":${nested(200_000)}}`]);
    site.answers.set('GET /runtime/public/manifest', () => [200, nested(200_000, '{}')]);
    // The build status reports an unavailable build, as it does for any manifest it cannot read.
    const status = await backend.request('build_status', {}, 60_000);
    assert.equal(status.ok, true, status.error);
    assert.equal(status.value.state, 'unavailable');
    for (const command of ['mods_list', 'launch_start']) {
        const reply = await backend.request(command, {}, 60_000);
        assert.equal(reply.ok, false, `${command} accepted a manifest nested 200,000 deep`);
        assert.match(reply.error, /nesting deeper than 512 levels/, `${command}: ${reply.error}`);
        assert.equal((await backend.request('account_state')).ok, true, `${command}: the back end still answers`);
    }
    const { code, signal } = await backend.close();
    assert.equal(signal, null, backend.stderr);
    assert.equal(code, 0, backend.stderr);
});

test('no token reaches a log line or an error answer', async (t) => {
    const errors = [];

    await t.test('an account.json cut off inside a plain-text token', async (st) => {
        const { backend, env } = await withAccount(st, 'hostile-cut-account',
            { webToken: token('vat'), refreshToken: token('vrt'), expiresAt: farFuture() },
            (text) => text.slice(0, text.indexOf(secretMark) + 10));
        const state = await backend.request('account_state');
        assert.equal(state.value, null, 'an unreadable account counts as signed out');
        await backend.close();
        const log = logText(env);
        assert.match(log, /stored account could not be read; treating as signed out/);
        assert.ok(!log.includes(secretMark), `a token in the log:\n${log}`);
    });

    await t.test('malformed token-refresh replies', async (st) => {
        const { backend, env } = await withAccount(st, 'hostile-refresh', { webToken: '', refreshToken: token('vrt'), expiresAt: 0 });
        const replies = [
            () => `{"access_token":"${token('vat')}","refresh_token":"${token('vrt')}`,
            () => `{"access_token":"${token('vat')}","refresh_token":"${token('vrt')}","expires_in":"${token('vat')}"}`,
            () => `{"access_token":"${token('vat')}\u0001","refresh_token":"${token('vrt')}","expires_in":3600}`,
            () => `{"access_token":"${token('vat')}","refresh_token":"${token('vrt')}","expires_in":3600} ${token('vat')}`,
            () => `{"access_token":${token('vat')},"expires_in":3600}`,
            () => `{"access_token":"${token('vat')}\\x"}`,
        ];
        // A failed refresh that is not a 401 or 403 keeps the account, so each call refreshes again.
        for (const [i, body] of replies.entries()) {
            site.answers.set('POST /api/v1/launcher/token/refresh', () => [200, body()]);
            const reply = await backend.request('account_refresh', {}, 30_000);
            assert.equal(reply.ok, false, `reply ${i}: a malformed refresh reply was accepted`);
            assert.match(reply.error, /^json: /, `reply ${i}: the reader refused it`);
            errors.push(reply.error);
        }
        await backend.close();
        for (const error of errors) assert.ok(!error.includes(secretMark), `a token in an error answer: ${error}`);
        const log = logText(env);
        assert.ok(!log.includes(secretMark), `a token in the log:\n${log}`);
    });
});

test('a failing xdg-open makes the device sign-in fail within seconds', async (t) => {
    const { backend, opener } = backendFor(t, site, 'hostile-opener');
    fs.writeFileSync(path.join(opener.bin, 'xdg-open'), '#!/bin/sh\necho "xdg-open: no method available" >&2\nexit 3\n',
        { mode: 0o755 });
    site.answers.set('POST /api/v1/launcher/device', () => [200, JSON.stringify({
        device_code: token('vdc'), user_code: 'AB12-CD34', verification_uri: `${site.baseUrl}/launcher/connect`,
        verification_uri_complete: `${site.baseUrl}/launcher/connect?code=AB12-CD34`, expires_in: 600, interval: 1,
    })]);
    let polls = 0;
    site.answers.set('POST /api/v1/launcher/device/token', () => {
        polls += 1;
        return [400, '{"error":"authorization_pending"}'];
    });
    const started = Date.now();
    const reply = await backend.request('account_sign_in', {}, 30_000);
    assert.deepEqual(reply, { id: reply.id, ok: false, error: 'Could not open 127.0.0.1: xdg-open exited with status 3' });
    assert.ok(Date.now() - started < 10_000, 'the sign-in failed within seconds');
    assert.equal(polls, 0, 'nobody can confirm the code, so nothing is polled');
    assert.equal(backend.eventsNamed('account://device-auth').length, 1);
});
