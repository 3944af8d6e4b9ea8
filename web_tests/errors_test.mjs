import { test } from "node:test";
import assert from "node:assert/strict";
import { formatPageError, forwardPageErrors, MAX_FORWARDED_ERRORS } from "../web/errors.js";

test("page errors are written as the log expects", () => {
  const error = new TypeError("x is undefined");
  error.stack = "TypeError: x is undefined\n    at /app.js:3:1";
  const stackless = new Error("no stack");
  delete stackless.stack;
  Object.defineProperty(stackless, "stack", { value: undefined });

  const cases = [
    [{ type: "error", error, message: "ignored" }, "[error] x is undefined\nTypeError: x is undefined\n    at /app.js:3:1"],
    [{ type: "error", error: stackless }, "[error] no stack\n"],
    [
      { type: "error", error: null, message: "Script error.", filename: "tessary://localhost/app.js", lineno: 12 },
      "[error] Script error. @ tessary://localhost/app.js:12",
    ],
    [{ type: "error", error: "thrown text" }, "[error] thrown text"],
    [{ type: "unhandledrejection", reason: error }, `[unhandledrejection] x is undefined\n${error.stack}`],
    [{ type: "unhandledrejection", reason: 42 }, "[unhandledrejection] 42"],
    [{ type: "unhandledrejection", reason: undefined }, "[unhandledrejection] undefined"],
    [{ type: "unhandledrejection", reason: Object.create(null) }, "[unhandledrejection] [object Object]"],
  ];
  for (const [event, expected] of cases) assert.equal(formatPageError(event), expected);
});

test("at most fifty errors are forwarded per page load", () => {
  const target = new EventTarget();
  const sent = [];
  const warnings = [];
  forwardPageErrors(target, (text) => sent.push(text), { warn: (m) => warnings.push(m) });
  for (let i = 0; i < MAX_FORWARDED_ERRORS + 10; i++) {
    const kind = i % 2 ? "unhandledrejection" : "error";
    const event = Object.assign(new Event(kind), { error: `e${i}`, reason: `r${i}` });
    target.dispatchEvent(event);
  }
  assert.equal(MAX_FORWARDED_ERRORS, 50);
  assert.equal(sent.length, 50);
  assert.deepEqual(sent.slice(0, 2), ["[error] e0", "[unhandledrejection] r1"]);
  assert.equal(warnings.length, 1);
});
