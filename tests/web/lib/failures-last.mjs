// A test reporter that repeats each failure, briefly, after everything else:
// a long run's output is often cut in the middle, where the failure stood.
export default async function* failuresLast(source) {
  const failed = [];
  for await (const event of source) {
    if (event.type !== "test:fail" || event.data.details?.type === "suite") continue;
    const err = event.data.details?.error;
    const cause = err?.cause ?? err;
    const text = String(cause?.message ?? cause ?? "").split("\n").slice(0, 12).join("\n    ");
    const where = event.data.file ? ` (${event.data.file.split("/").slice(-2).join("/")}:${event.data.line ?? "?"})` : "";
    failed.push(`- ${event.data.name}${where}\n    ${text}`);
  }
  if (failed.length) yield `\n# failed, repeated here:\n${failed.join("\n")}\n`;
}
