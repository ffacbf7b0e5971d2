#!/usr/bin/env python3
"""Where start-up time goes: the median, over the runs' logs, of each step
between two log stamps of the app (run with VARNEL_LOG=debug) or of the
baseline, so that the two can be set side by side.
   startup_breakdown.py app|baseline <start-times-file> <log>…
The start-times file holds one line per log: the launch time in nanoseconds."""
import statistics
import sys
from datetime import datetime

# (label, log text that ends the step); steps are measured in this order.
STEPS = [
    ("chargement du programme et des bibliothèques", "lib: début"),
    ("initialisation GTK (affichage)", "affichage ouvert"),
    ("vue web créée, schémas enregistrés, chargement lancé", "page en chargement"),
    ("nom unique sur le bus de session", "instance unique vérifiée"),
    ("verrou des données, fenêtre", "fenêtre créée"),
    ("attente du chargement de la page", ": ouverture des données"),
    ("fenêtre affichée", "fenêtre affichée"),
    # After the window: what the page's first screen waits for.
    ("Secret Service : clé de la base", "clé DB lue"),
    ("ouverture de la base, contrôle des migrations", "DB ouverte et migrations"),
    ("reprise des consultations interrompues", "reprise des consultations interrompues faite"),
    ("Secret Service : clé audio, état prêt", "état de l'application prêt"),
    ("commandes prêtes", "commandes prêtes"),
    ("icône de la barre système", "menubar: tray"),
]
# Measured from "page en chargement": the web process, then the page itself.
PAGE = [("processus web jusqu'à la page reçue", "page reçue"),
        ("page : script et styles jusqu'au chargement", "page chargée")]

BASELINE_STEPS = [
    ("chargement du programme et des bibliothèques", "baseline: début"),
    ("initialisation GTK, vue web créée, chargement lancé", "fenêtre créée"),
]
BASELINE_PAGE = [("processus web jusqu'à la page reçue", "page reçue"),
                 ("page jusqu'au chargement", "page chargée")]


def stamp_ns(line):
    when = datetime.strptime(line.split(" ", 1)[0].rstrip("Z")[:26], "%Y-%m-%dT%H:%M:%S.%f")
    return int((when - datetime(1970, 1, 1)).total_seconds() * 1e9)


def first(lines, text):
    for line in lines:
        if text in line:
            return stamp_ns(line)
    return None


def main():
    kind = sys.argv[1]
    steps, page, page_from = ((STEPS, PAGE, "page en chargement") if kind == "app" else
                              (BASELINE_STEPS, BASELINE_PAGE, "fenêtre créée"))
    starts = [int(v) for v in open(sys.argv[2]).read().split()]
    durations = {label: [] for label, _ in steps + page}
    for start, log in zip(starts, sys.argv[3:]):
        lines = open(log, errors="replace").read().splitlines()
        previous = start
        for label, text in steps:
            at = first(lines, text)
            if at is None:
                continue
            durations[label].append((at - previous) / 1e6)
            previous = at
        previous = first(lines, page_from)
        for label, text in page:
            at = first(lines, text)
            if at is None or previous is None:
                continue
            durations[label].append((at - previous) / 1e6)
            previous = at
    print(f"étapes du démarrage, {'app' if kind == 'app' else 'fenêtre de référence'} (médiane, ms) :")
    for label, values in durations.items():
        if values:
            print(f"  {statistics.median(values):7.1f}  {label}")


main()
