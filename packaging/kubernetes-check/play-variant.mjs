// Writes the form of deployment.yaml that `podman kube play` runs on one machine (used by
// scripts/kube-check): podman 4.3 crashes on a Secret volume, so the key comes from a host
// folder; it publishes every containerPort on the host, which three replicas cannot share,
// so the ports are left out (the probes name them by number); the public address is the
// first replica's (the others' legs reach its judge, which verifies them with the shared
// key); podman does not expand $(POD_NAME) in arguments, so every replica is "podman" in
// /metrics; private targets are allowed for the test proxy on the bridge's gateway.
//   node play-variant.mjs DEPLOYMENT KEY-FOLDER PUBLIC-URL > OUT
import { readFileSync } from "node:fs";
import { parse, stringify } from "yaml";

const [deploymentFile, keyFolder, publicUrl] = process.argv.slice(2);
const deployment = parse(readFileSync(deploymentFile, "utf8"));
const pod = deployment.spec.template.spec;
for (const container of pod.containers) {
  const ports = Object.fromEntries((container.ports ?? []).map((p) => [p.name, p.containerPort]));
  delete container.ports;
  for (const probe of [container.readinessProbe, container.livenessProbe])
    if (probe?.httpGet && typeof probe.httpGet.port === "string") probe.httpGet.port = ports[probe.httpGet.port];
  container.args = container.args
    .map((a) => (a.startsWith("--public-url=") ? `--public-url=${publicUrl}` : a))
    // podman does not expand $(POD_NAME) in arguments as Kubernetes does.
    .map((a) => (a.startsWith("--instance=") ? "--instance=podman" : a))
    .concat(["--allow-private"]);
}
pod.volumes = pod.volumes.map((v) =>
  v.secret ? { name: v.name, hostPath: { path: keyFolder, type: "Directory" } } : v,
);
process.stdout.write(stringify(deployment));
