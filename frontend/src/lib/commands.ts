// The typed command client. The commands, the arguments each reads (camelCase keys) and what
// each answers come from the back end's command table, through commands.generated.ts.

import { invoke } from "./bridge";
import type { Commands, NoArgs } from "./commands.generated";

export type { Commands };
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

/**
 * Calls a command. Commands without arguments may be called without an object. Resolves with
 * the answer; rejects with the back end's one error text.
 */
export function call<K extends CommandName>(
  cmd: K,
  ...args: NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<AnswerOf<K>> {
  return invoke(cmd, (args[0] ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
}
