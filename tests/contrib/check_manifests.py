#!/usr/bin/python3
"""Checks the Kubernetes manifests in contrib/kubernetes against the API's schema for each kind:
the built-in kinds against the models of Debian's python3-kubernetes (every field known, of its
type, the required ones present), the Prometheus operator's against the schema shipped beside
this file; then that the pieces fit together. Prints one line per fault; exits 1 on any."""
import json
import os
import sys

import yaml
import kubernetes.client as models

BUILT_IN = {
    ("apps/v1", "DaemonSet"): "V1DaemonSet",
    ("v1", "Service"): "V1Service",
    ("v1", "Namespace"): "V1Namespace",
}
faults = []


def fault(where, what):
    faults.append(f"{where}: {what}")


def check_model(value, type_name, where):
    if type_name.startswith("list["):
        if not isinstance(value, list):
            return fault(where, f"is {type(value).__name__}, not a list")
        for i, item in enumerate(value):
            check_model(item, type_name[5:-1], f"{where}[{i}]")
    elif type_name.startswith("dict("):
        if not isinstance(value, dict):
            return fault(where, "is not a map")
        inner = type_name[5:-1].split(", ", 1)[1]
        for key, item in value.items():
            check_model(item, inner, f"{where}.{key}")
    elif type_name == "str":
        if not isinstance(value, str):
            fault(where, f"is {value!r}, not a string")
    elif type_name == "int":
        if not isinstance(value, int) or isinstance(value, bool):
            fault(where, f"is {value!r}, not an integer")
    elif type_name == "bool":
        if not isinstance(value, bool):
            fault(where, f"is {value!r}, not true or false")
    elif type_name == "object":
        pass  # an int-or-string, a quantity, a raw extension
    else:
        model = getattr(models, type_name)
        if not isinstance(value, dict):
            return fault(where, f"is not an object ({type_name})")
        by_json = {json_name: attr for attr, json_name in model.attribute_map.items()}
        present = {}
        for key, item in value.items():
            if key not in by_json:
                fault(where, f"{type_name} has no field {key!r}")
                continue
            present[by_json[key]] = item
            check_model(item, model.openapi_types[by_json[key]], f"{where}.{key}")
        try:  # the model's own checks: required fields, allowed values
            model(**present)
        except ValueError as e:
            fault(where, str(e))


def check_schema(value, schema, where):
    kind = schema.get("type")
    if "enum" in schema and value not in schema["enum"]:
        fault(where, f"is {value!r}, not one of {schema['enum']}")
    if kind == "object":
        if not isinstance(value, dict):
            return fault(where, "is not an object")
        properties = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                fault(where, f"lacks the required {key!r}")
        for key, item in value.items():
            if key in properties:
                check_schema(item, properties[key], f"{where}.{key}")
            elif "additionalProperties" in schema:
                check_schema(item, schema["additionalProperties"], f"{where}.{key}")
            else:
                fault(where, f"has no field {key!r}")
    elif kind == "array":
        if not isinstance(value, list):
            return fault(where, "is not a list")
        for i, item in enumerate(value):
            check_schema(item, schema["items"], f"{where}[{i}]")
    elif kind == "string":
        if not isinstance(value, str):
            fault(where, f"is {value!r}, not a string")
    elif kind == "integer":
        if not isinstance(value, int) or isinstance(value, bool):
            fault(where, f"is {value!r}, not an integer")
    elif kind == "boolean":
        if not isinstance(value, bool):
            fault(where, f"is {value!r}, not true or false")
    elif kind == "int-or-string":
        if not isinstance(value, (int, str)) or isinstance(value, bool):
            fault(where, f"is {value!r}, not a number or a name")
    elif kind == "metadata":
        check_model(value, "V1ObjectMeta", where)
    elif kind == "selector":
        check_model(value, "V1LabelSelector", where)


def main(directory, schema_file):
    with open(schema_file) as f:
        custom = json.load(f)
    objects = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".yaml") or name == "kustomization.yaml":
            continue
        with open(os.path.join(directory, name)) as f:
            docs = [d for d in yaml.safe_load_all(f) if d is not None]
        if len(docs) != 1:
            fault(name, f"holds {len(docs)} objects, not one")
            continue
        doc = docs[0]
        key = (doc.get("apiVersion"), doc.get("kind"))
        objects[doc.get("kind")] = (name, doc)
        if key in BUILT_IN:
            check_model(doc, BUILT_IN[key], name)
        elif f"{key[0]}/{key[1]}" in custom:
            check_schema(doc, custom[f"{key[0]}/{key[1]}"], name)
        else:
            fault(name, f"{key[0]} {key[1]} is a kind nothing here knows")
    if faults:
        return
    check_fit(directory, objects)


def check_fit(directory, objects):
    for kind in ("Namespace", "DaemonSet", "Service", "ServiceMonitor", "PodMonitor"):
        if kind not in objects:
            fault(directory, f"no {kind}")
    if faults:
        return
    ds_file, ds = objects["DaemonSet"]
    pod = ds["spec"]["template"]
    labels = pod["metadata"]["labels"]
    spec = pod["spec"]
    if ds["spec"]["selector"]["matchLabels"] != labels:
        fault(ds_file, "the selector is not the pod template's labels")
    if spec.get("automountServiceAccountToken") is not False:
        fault(ds_file, "mounts the service account token")
    if spec.get("securityContext", {}).get("seccompProfile", {}).get("type") != "RuntimeDefault":
        fault(ds_file, "has no RuntimeDefault seccomp profile")
    container = spec["containers"][0]
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    for probe, path in (("livenessProbe", "/healthz"), ("readinessProbe", "/metrics")):
        get = container.get(probe, {}).get("httpGet", {})
        if get.get("path") != path or get.get("port") not in ports:
            fault(ds_file, f"the {probe} does not ask {path} on a port of the container")
    env = {e["name"]: e for e in container.get("env", [])}
    if env.get("NODE_NAME", {}).get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") != \
            "spec.nodeName":
        fault(ds_file, "NODE_NAME is not the node's name from the downward API")
    tolerated = {t.get("key") for t in spec.get("tolerations", [])}
    for key in ("nvidia.com/gpu", "amd.com/gpu"):
        if key not in tolerated:
            fault(ds_file, f"does not tolerate {key}")
    terms = spec.get("affinity", {}).get("nodeAffinity", {}) \
        .get("requiredDuringSchedulingIgnoredDuringExecution", {}).get("nodeSelectorTerms", [])
    keys = " ".join(e["key"] for t in terms for e in t.get("matchExpressions", []))
    if "10de" not in keys or "1002" not in keys:
        fault(ds_file, "the node affinity names no NVIDIA (10de) or no AMD (1002) GPU nodes")
    # Each tree the program reads is the host's, where the volumes mount it.
    host = {v["name"]: v["hostPath"]["path"] for v in spec["volumes"]}
    mounted = {host[m["name"]]: m["mountPath"] for m in container["volumeMounts"]}
    args = container.get("command", []) + container.get("args", [])
    for option, tree in (("--procfs", "/proc"), ("--sysfs", "/sys"), ("--rootfs", "/")):
        given = args[args.index(option) + 1] if option in args else None
        if given != mounted.get(tree):
            fault(ds_file, f"{option} {given} is not where the host's {tree} is mounted "
                           f"({mounted.get(tree)})")

    svc_file, svc = objects["Service"]
    if any(labels.get(k) != v for k, v in svc["spec"]["selector"].items()):
        fault(svc_file, "selects no pod of the DaemonSet")
    svc_ports = {p["name"]: p for p in svc["spec"]["ports"]}
    for p in svc_ports.values():
        if p.get("targetPort") not in ports:
            fault(svc_file, f"port {p['name']} targets no port of the container")
    sm_file, sm = objects["ServiceMonitor"]
    if any(svc["metadata"]["labels"].get(k) != v
           for k, v in sm["spec"]["selector"]["matchLabels"].items()):
        fault(sm_file, "selects no Service")
    pm_file, pm = objects["PodMonitor"]
    if any(labels.get(k) != v for k, v in pm["spec"]["selector"]["matchLabels"].items()):
        fault(pm_file, "selects no pod of the DaemonSet")
    for monitor_file, endpoints, names in ((sm_file, sm["spec"]["endpoints"], svc_ports),
                                           (pm_file, pm["spec"]["podMetricsEndpoints"], ports)):
        for e in endpoints:
            if e.get("port") not in names:
                fault(monitor_file, f"port {e.get('port')} is not named there")
            if e.get("honorLabels") is not True:
                fault(monitor_file, "does not honour the exporter's labels")

    with open(os.path.join(directory, "kustomization.yaml")) as f:
        kustomization = yaml.safe_load(f)
    for resource in kustomization.get("resources", []):
        if not os.path.exists(os.path.join(directory, resource)):
            fault("kustomization.yaml", f"{resource} is missing")
    for name, doc in objects.values():
        namespace = doc["metadata"].get("namespace", doc["metadata"]["name"])
        if namespace != kustomization.get("namespace"):
            fault(name, f"is in {namespace}, not the kustomization's namespace")
    ns_labels = objects["Namespace"][1]["metadata"].get("labels", {})
    if ns_labels.get("pod-security.kubernetes.io/enforce") != "privileged":
        fault(objects["Namespace"][0], "does not allow the privileged Pod Security level")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    for line in faults:
        print("FAIL:", line)
    sys.exit(1 if faults else 0)
