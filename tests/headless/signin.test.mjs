// End to end: the built back end signs in with a device code against the local community site, keeps the account
// with its tokens sealed, serves the wardrobe and signs out again.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startSite } from '../site/server.mjs';
import { backendFor, control, headlessBinary } from './support.mjs';

const binary = headlessBinary();

let site;
before(async () => {
    site = await startSite();
});
after(() => site?.close());

// A 64x64 PNG as the wardrobe hands it over: a base64 data URL.
function skinDataUrl() {
    const png = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures', 'skin-64x64.png'));
    return `data:image/png;base64,${png.toString('base64')}`;
}

test('device sign-in, wardrobe and sign-out against the community site', async (t) => {
    assert.ok(fs.existsSync(binary), `${binary} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    await control(site, 'POST', '/__control/reset');
    const run = backendFor(t, site, 'signin');
    const { env, opener } = run;
    let { backend } = run;

    const accountFile = path.join(env.AppData, 'Velmora', 'shared data', 'account.json');
    const base = site.baseUrl;
    const presetUrl = (id) => `${base}/textures/skins/preset-${id}.png`;
    // The view of the site's demo player, with the skin that is on at the moment.
    const expectedSummary = (skinUrl, skinModel) => ({
        discordId: '402918475610234881',
        discordName: 'Aster of Thornvale',
        nickname: 'Aster',
        avatarUrl: `${base}/avatars/402918475610234881/a_5e1f0c2d9b8a7364.gif?size=128`,
        skinUrl,
        skinModel,
        hasPass: true,
        servers: [{ slug: 'main', title: 'Thornvale', address: '127.0.0.1', primary: true }],
        access: 'allowed',
    });
    const summaryKeys = Object.keys(expectedSummary(null, null));
    const requestsTo = async (method, route) =>
        (await control(site, 'GET', '/__control/requests')).body.filter((r) => r.method === method && r.path === route);

    await t.test('signed out at start', async () => {
        const reply = await backend.request('account_state');
        assert.deepEqual(reply, { id: reply.id, ok: true, value: null });
    });

    let signedIn = false;
    await t.test('account_sign_in approves the device code and stores the account', async () => {
        const reply = await backend.request('account_sign_in', {}, 30_000);
        assert.equal(reply.ok, true, `sign-in failed: ${reply.error}`);
        assert.deepEqual(reply.value, expectedSummary(presetUrl('apprentice'), 'classic'));
        assert.deepEqual(Object.keys(reply.value), summaryKeys);

        // The code reaches the interface first, then the stored account.
        const names = backend.events.map((e) => e.event).filter((n) => n.startsWith('account://'));
        assert.deepEqual(names, ['account://device-auth', 'account://changed']);
        const [deviceAuth] = backend.eventsNamed('account://device-auth');
        assert.deepEqual(Object.keys(deviceAuth.payload), ['userCode', 'expiresIn']);
        assert.equal(deviceAuth.payload.expiresIn, 600);
        assert.deepEqual(backend.eventsNamed('account://changed')[0].payload, reply.value);

        // The browser got the site's own connect page with the code shown to the player.
        assert.deepEqual(opener.opened(), [`${base}/launcher/connect?code=${deviceAuth.payload.userCode}`]);

        const [device] = await requestsTo('POST', '/api/v1/launcher/device');
        assert.match(device.body.device_name, /^Velmora( on .+)?$/);
        const polls = await requestsTo('POST', '/api/v1/launcher/device/token');
        assert.equal(polls.length, 2, 'one pending poll, then the tokens');
        assert.ok(polls.every((p) => typeof p.body.device_code === 'string' && !p.headers.authorization));
        const [profile] = await requestsTo('GET', '/api/v1/launcher/profile');
        assert.match(profile.headers.authorization, /^Bearer vat_/);
        assert.match(profile.headers['user-agent'], /^Velmora\/\d+\.\d+\.\d+$/);
        assert.equal(profile.headers.accept, 'application/json');

        // Tokens are sealed on disk; game tokens are never written.
        const stored = JSON.parse(fs.readFileSync(accountFile, 'utf8'));
        assert.match(stored.webToken, /^dpapi:[A-Za-z0-9+/]+={0,2}$/);
        assert.equal(stored.refreshToken, '');
        assert.equal(stored.accessToken, '');
        assert.equal(stored.clientToken, '');
        assert.equal(stored.uuid, '5f3c9a7e-2b41-4d8e-9c6a-1e0f7b3d2a94');
        assert.equal(stored.backendBaseUrl, base);
        assert.ok(!fs.readFileSync(accountFile, 'utf8').includes('vat_'), 'no bearer token in clear');
        signedIn = true;
    });

    // The steps below build on the sign-in: when it failed, they fail too rather than pass by not running.
    const needsSignIn = () => assert.ok(signedIn, 'needs the signed-in account of the sign-in step, which failed');

    await t.test('skins_list answers the library with the presets', async () => {
        needsSignIn();
        const reply = await backend.request('skins_list');
        assert.equal(reply.ok, true, reply.error);
        assert.deepEqual(reply.value, [
            { id: 'preset:apprentice', name: 'Apprentice', nameKey: 'ui.wardrobe.skin.apprentice', textureUrl: presetUrl('apprentice'), model: 'classic', source: 'preset', equipped: true },
            { id: 'preset:lady', name: 'Lady Dorav', nameKey: 'ui.wardrobe.skin.lady', textureUrl: presetUrl('lady'), model: 'slim', source: 'preset', equipped: false },
            { id: 'preset:blacksmith', name: 'Blacksmith', nameKey: 'ui.wardrobe.skin.blacksmith', textureUrl: presetUrl('blacksmith'), model: 'classic', source: 'preset', equipped: false },
        ]);
        assert.deepEqual(Object.keys(reply.value[0]), ['id', 'name', 'nameKey', 'textureUrl', 'model', 'source', 'equipped']);
    });

    await t.test('skins_equip puts on a preset and stores the new skin', async () => {
        needsSignIn();
        const changesBefore = backend.eventsNamed('account://changed').length;
        const reply = await backend.request('skins_equip', { id: 'preset:lady' });
        assert.equal(reply.ok, true, reply.error);
        assert.deepEqual(reply.value.filter((s) => s.equipped).map((s) => s.id), ['preset:lady']);
        assert.equal((await requestsTo('POST', '/api/v1/launcher/skin-presets/lady/activate')).length, 1);

        const changes = backend.eventsNamed('account://changed').slice(changesBefore);
        assert.deepEqual(changes.at(-1)?.payload, expectedSummary(presetUrl('lady'), 'slim'));
        const stored = JSON.parse(fs.readFileSync(accountFile, 'utf8'));
        assert.equal(stored.activeSkinUrl, presetUrl('lady'));
        assert.equal(stored.activeSkinModel, 'slim');
    });

    await t.test('an uploaded skin can be imported, equipped and deleted', async () => {
        needsSignIn();
        const imported = await backend.request('skins_import', { name: 'Night / Watch?', texture: skinDataUrl(), model: 'slim' });
        assert.equal(imported.ok, true, imported.error);
        const [upload] = imported.value.filter((s) => s.source === 'account');
        assert.deepEqual(upload, { id: 'skin-1', name: 'Night / Watch?', nameKey: null, textureUrl: `${base}/textures/skins/skin-1.png`, model: 'slim', source: 'account', equipped: false });
        const [post] = await requestsTo('POST', '/api/v1/launcher/skins');
        assert.deepEqual(Object.keys(post.body), ['name', 'model', 'texture']);

        const equipped = await backend.request('skins_equip', { id: 'skin-1' });
        assert.equal(equipped.ok, true, equipped.error);
        assert.deepEqual(equipped.value.filter((s) => s.equipped).map((s) => s.id), ['skin-1']);
        assert.equal((await backend.request('account_state')).value.skinUrl, upload.textureUrl);

        // Deleting the worn skin leaves nothing on, so the stored skin is cleared.
        const deleted = await backend.request('skins_delete', { id: 'skin-1' });
        assert.equal(deleted.ok, true, deleted.error);
        assert.ok(deleted.value.every((s) => s.source === 'preset' && !s.equipped));
        const state = (await backend.request('account_state')).value;
        assert.equal(state.skinUrl, null);
        assert.equal(state.skinModel, null);

        const preset = await backend.request('skins_delete', { id: 'preset:lady' });
        assert.deepEqual(preset, { id: preset.id, ok: false, error: 'Built-in presets cannot be deleted.' });
    });

    await t.test('the account is read back after a restart', async () => {
        needsSignIn();
        const before = (await backend.request('account_state')).value;
        const { code } = await backend.close();
        assert.equal(code, 0, backend.stderr);
        backend = run.restart();
        const reply = await backend.request('account_state');
        assert.deepEqual(reply.value, before);
        assert.equal(reply.value.access, 'allowed', 'the sealed tokens were unsealed');
    });

    await t.test('account_sign_out forgets the account', async () => {
        needsSignIn();
        const reply = await backend.request('account_sign_out');
        assert.deepEqual(reply, { id: reply.id, ok: true, value: null });
        assert.equal(backend.eventsNamed('account://changed').at(-1).payload, null);
        assert.equal(fs.existsSync(accountFile), false);
        assert.equal((await backend.request('account_state')).value, null);

        const skins = await backend.request('skins_list');
        assert.deepEqual(skins, { id: skins.id, ok: false, error: 'Connect a Thornvale account first.' });
    });

    const { code, signal } = await backend.close();
    assert.equal(signal, null);
    assert.equal(code, 0, backend.stderr);
});

// Tokens are only ever kept sealed with the keyring's key: without one the player must hear it before approving a
// code on the site, and what to do about it.
test('without a keyring or a session bus, sign-in fails before the device request and says what to do', async (t) => {
    const cases = [
        // The session bus starts a keyring daemon on demand, which has no default collection.
        { secrets: 'no-keyring', cause: /^Secret Service: (no default collection|default collection unavailable)/ },
        { secrets: 'no-bus', cause: /^Secret Service: not available: / },
    ];
    for (const { secrets, cause } of cases) {
        await t.test(secrets, async () => {
            await control(site, 'POST', '/__control/reset');
            const { backend, env, opener } = backendFor(t, site, `signin-${secrets}`, { secrets });
            const accountFile = path.join(env.AppData, 'Velmora', 'shared data', 'account.json');
            fs.mkdirSync(path.dirname(accountFile), { recursive: true });
            const earlier = '{"note": "an earlier account file"}';
            fs.writeFileSync(accountFile, earlier);

            const reply = await backend.request('account_sign_in', {}, 30_000);
            assert.equal(reply.ok, false);
            const text = /^The keyring that keeps the launcher's sign-in is not available \((.*)\)\. Start or unlock the keyring \(for example GNOME Keyring\), then sign in again\.$/;
            assert.match(reply.error, text);
            assert.match(reply.error.match(text)[1], cause);

            const requests = (await control(site, 'GET', '/__control/requests')).body;
            assert.deepEqual(requests.filter((r) => r.path.startsWith('/api/v1/launcher/device')), []);
            assert.deepEqual(opener.opened(), []);
            assert.deepEqual(backend.eventsNamed('account://device-auth'), []);
            assert.equal(fs.readFileSync(accountFile, 'utf8'), earlier);

            const { code, signal } = await backend.close();
            assert.equal(signal, null);
            assert.equal(code, 0, backend.stderr);
        });
    }
});
