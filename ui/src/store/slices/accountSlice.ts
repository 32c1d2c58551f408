import { eventNames } from "../../host/bridge";
import type { AccountSummary, DeviceAuthPrompt } from "../../host/types";
import { createAnswerGate } from "../answerGate";
import type { EventHandlers, GetStore, LauncherActions, LauncherState, SetStore, StoreDeps } from "../storeTypes";

export type AccountFields = Pick<LauncherState, "account" | "accountLoadFailed" | "deviceAuth"> &
  Pick<LauncherActions, "refreshAccount" | "signIn" | "signOut">;

/** The signed-in account, its sign-in and sign-out, and the reads that must not undo them. */
export function createAccountSlice(set: SetStore, get: GetStore, { bridge }: StoreDeps, signedOut: () => void = () => {}) {
  const { invokeCommand } = bridge;
  /** Sets the account fields; leaving an account behind also starts over the server status. */
  function setAccount(fields: Partial<LauncherState> & { account: AccountSummary | null }): void {
    const had = get().account !== null;
    set(fields);
    if (had && fields.account === null && get().initialized) signedOut();
  }
  // Moves on every sign-in, sign-out and account event: a read begun before it is stale.
  let generation = 0;
  // Overlapping account reads: an answer older than the newest one applied is dropped.
  const answers = createAnswerGate();

  const fields: AccountFields = {
    account: null,
    accountLoadFailed: false,
    deviceAuth: null,

    async refreshAccount() {
      const mine = generation;
      const ticket = answers.begin();
      try {
        const account = await invokeCommand("account_refresh");
        if (generation === mine && answers.accept(ticket)) setAccount({ account, accountLoadFailed: false });
      } catch (error) {
        // A newer answer already holds: this failure says nothing about the account any more.
        if (generation !== mine || !answers.accept(ticket)) return;
        set({ accountLoadFailed: true });
        throw error;
      }
    },

    async signIn() {
      if (get().deviceAuth !== null) return;
      generation += 1;
      const mine = generation;
      set({ deviceAuth: { userCode: null, expiresIn: null } });
      try {
        const account = await invokeCommand("account_sign_in");
        if (generation === mine) set({ account, accountLoadFailed: false, deviceAuth: null });
      } catch (error) {
        if (generation !== mine) return;
        set({ deviceAuth: null });
        throw error;
      }
    },

    async signOut() {
      generation += 1;
      const mine = generation;
      set({ deviceAuth: null });
      await invokeCommand("account_sign_out");
      if (generation === mine) setAccount({ account: null, accountLoadFailed: false, deviceAuth: null });
    },
  };

  const handlers: EventHandlers = {
    [eventNames.accountChanged]: (payload: unknown) => {
      generation += 1;
      setAccount({ account: payload as AccountSummary | null, accountLoadFailed: false, deviceAuth: null });
    },
    [eventNames.accountDeviceAuth]: (payload: unknown) => set({ deviceAuth: payload as DeviceAuthPrompt }),
  };

  return {
    fields,
    handlers,
    /** Start-up: the generation the first read belongs to. */
    generation: () => generation,
    /** Start-up: the first read's fields, unless a sign-in or sign-out overtook it. */
    firstRead(mine: number, read: { account: AccountSummary | null; failed: boolean }): Partial<LauncherState> {
      return generation === mine ? { account: read.account, accountLoadFailed: read.failed } : {};
    },
    /** Start-up: a fresh account read after the stored one, unless overtaken. */
    refreshAfterStart(mine: number): void {
      if (generation !== mine) return;
      const ticket = answers.begin();
      invokeCommand("account_refresh").then(
        (account) => {
          if (generation === mine && answers.accept(ticket)) set({ account, accountLoadFailed: false });
        },
        () => {},
      );
    },
  };
}
