// Validates every manifest under the given folder against the Kubernetes API schemas that
// the kubernetes-models package carries (no cluster, no network), then checks what the
// deployment promises: the probes, the non-root and read-only settings, the dropped
// capabilities, the seccomp profile, the resources and the key from a Secret.
//   node validate.mjs FOLDER
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { parseAllDocuments } from "yaml";

const require = createRequire(import.meta.url);
const folder = process.argv[2];
if (!folder) {
  console.error("usage: node validate.mjs FOLDER");
  process.exit(2);
}

const failures = [];
const fail = (where, what) => failures.push(`${where}: ${what}`);

// apps/v1 + Deployment -> kubernetes-models/apps/v1/Deployment; v1 + Service -> .../v1/Service
function modelOf(apiVersion, kind) {
  try {
    const module = require(`kubernetes-models/${apiVersion}/${kind}`);
    return module[kind];
  } catch {
    return undefined;
  }
}

const objects = [];
const files = readdirSync(folder).filter((name) => /\.ya?ml$/.test(name)).sort();
if (files.length === 0) fail(folder, "no manifests");
for (const name of files) {
  const path = join(folder, name);
  for (const document of parseAllDocuments(readFileSync(path, "utf8"))) {
    if (document.errors.length > 0) {
      fail(path, document.errors.map(String).join("; "));
      continue;
    }
    const object = document.toJS();
    if (object === null) continue;
    const where = `${path} (${object.kind}/${object.metadata?.name})`;
    const Model = modelOf(object.apiVersion, object.kind);
    if (!Model) {
      fail(where, `unknown apiVersion/kind ${object.apiVersion}/${object.kind}`);
      continue;
    }
    try {
      new Model(object).validate();
    } catch (error) {
      fail(where, error.message);
    }
    objects.push({ where, object });
  }
}

const byKind = (kind) => objects.filter((o) => o.object.kind === kind);
const expect = (where, condition, what) => condition || fail(where, what);

for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler", "NetworkPolicy"])
  expect(folder, byKind(kind).length === 1, `exactly one ${kind} expected`);

for (const { where, object } of byKind("Deployment")) {
  const pod = object.spec.template.spec;
  expect(where, object.spec.replicas === 3, "3 replicas");
  expect(where, pod.securityContext?.runAsNonRoot === true, "pod runAsNonRoot");
  expect(where, pod.securityContext?.seccompProfile?.type === "RuntimeDefault", "seccompProfile RuntimeDefault");
  for (const container of pod.containers) {
    const c = `${where} container ${container.name}`;
    const sc = container.securityContext ?? {};
    expect(c, sc.readOnlyRootFilesystem === true, "readOnlyRootFilesystem");
    expect(c, sc.allowPrivilegeEscalation === false, "allowPrivilegeEscalation false");
    expect(c, JSON.stringify(sc.capabilities?.drop) === '["ALL"]', "all capabilities dropped");
    expect(c, container.readinessProbe?.httpGet?.path === "/readyz", "readiness on /readyz");
    expect(c, container.livenessProbe?.httpGet?.path === "/livez", "liveness on /livez");
    expect(c, container.resources?.requests?.cpu && container.resources?.limits?.memory, "resources");
    const keyArg = (container.args ?? []).find((a) => a.startsWith("--judge-key-file="));
    const keyMount = (container.volumeMounts ?? []).find((m) => keyArg?.slice(17).startsWith(m.mountPath + "/"));
    const keyVolume = pod.volumes?.find((v) => v.name === keyMount?.name);
    expect(c, keyVolume?.secret?.secretName, "the judge key file from a mounted Secret");
    expect(c, keyVolume?.secret?.defaultMode === 0o400, "the key file readable by its owner only (0400)");
  }
}

for (const { where, object } of byKind("NetworkPolicy")) {
  const blocks = (object.spec.egress ?? []).flatMap((rule) => (rule.to ?? []).map((to) => to.ipBlock)).filter(Boolean);
  const excepted = blocks.flatMap((block) => block.except ?? []);
  for (const range of ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "fc00::/7"])
    expect(where, excepted.includes(range), `egress to ${range} not excepted`);
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`kubernetes-check: ${failure}`);
  process.exit(1);
}
console.log(`kubernetes-check: ${objects.length} objects in ${files.length} files valid`);
