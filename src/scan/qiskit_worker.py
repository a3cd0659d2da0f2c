"""Candidate ranking for the qiskit_strategy_scan task.

The worker writes this file to a private temporary directory and runs it with
the contributor's Python (3.6 or newer).  It reads one JSON object on standard
input and prints one JSON object, on one line, on standard output.

Input keys: "candidates" (array of EMA/RSI/ATR parameter objects),
"objective" and "constraints" (copied to the output untouched).

When Qiskit can be imported, each candidate's classical score becomes a Y
rotation in a small circuit and candidates are ranked by the probability of
their basis state; otherwise they are ranked by the classical score alone.

Only a failed Qiskit import is handled.  Any other problem (input that is not
an object, a candidate that is not an object, a parameter that is not a
number) raises, so the interpreter prints a traceback and exits with status 1;
the worker reports that traceback as the task's failure.
"""

import hashlib
import json
import math
import sys

QISKIT_NOTE = "Ranking prodotto con circuito Qiskit locale e Statevector simulator."
FALLBACK_NOTE = "Qiskit non disponibile sul client; fallback deterministico usato."

# Parameter keys read from a candidate, with the value used when a key is absent.
FAST_EMA = ("fastEma", 9)
SLOW_EMA = ("slowEma", 26)
RSI_LENGTH = ("rsiLength", 14)
ATR_MULT = ("atrMult", 2.0)


def read_input():
    # The worker writes UTF-8; decode it as such whatever the locale says, so
    # non-ASCII text hashes the same on every contributor's machine.
    raw = sys.stdin.buffer.read().decode("utf-8")
    if raw == "":
        raw = "{}"
    data = json.loads(raw)
    if not isinstance(data, dict):
        raise TypeError(f"input must be a JSON object, got {type(data).__name__}")
    return data


def candidate_list(data):
    candidates = data.get("candidates")
    if not candidates:
        return []
    if not isinstance(candidates, list):
        raise TypeError(f"candidates must be an array, got {type(candidates).__name__}")
    for index, candidate in enumerate(candidates):
        # A string or an array would otherwise slip through the key look-ups
        # below and be scored with the defaults.
        if not isinstance(candidate, dict):
            raise TypeError(f"candidate {index} must be an object, got {type(candidate).__name__}")
    return candidates


def parameter(candidate, field):
    key, default = field
    if key not in candidate:
        return default
    value = candidate[key]
    # bool is a subclass of int, so true and false count as 1 and 0.
    if not isinstance(value, (int, float)):
        raise TypeError(f"candidate {key} must be a number, got {type(value).__name__}")
    return value


def stable_noise(candidate):
    # Depends only on the candidate's content: key order in the input does not
    # matter, and the value lies in [0, 1].
    text = json.dumps(candidate, sort_keys=True, separators=(", ", ": "), ensure_ascii=True)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    return int(digest[:8], 16) / 4294967295


def classical_score(candidate):
    fast = parameter(candidate, FAST_EMA)
    slow = parameter(candidate, SLOW_EMA)
    rsi = parameter(candidate, RSI_LENGTH)
    atr = parameter(candidate, ATR_MULT)
    separation = max(1, slow - fast)
    balance = 1 / (1 + abs(rsi - 14) / 14)
    risk = 1 / (1 + abs(atr - 2.0))
    trend = min(separation / 24, 1.4)
    return 0.45 * balance + 0.35 * risk + 0.2 * trend + 0.05 * stable_noise(candidate)


def qubit_count(n):
    # ceil(log2(max(1, n))) in exact integer arithmetic, at least one qubit.
    return max(1, (max(1, n) - 1).bit_length())


def rank_quantum(candidates, scores, QuantumCircuit, Statevector):
    qubits = qubit_count(len(candidates))
    circuit = QuantumCircuit(qubits)
    for index, score in enumerate(scores):
        angle = min(math.pi, max(0, score * math.pi))
        target = index % qubits
        circuit.ry(angle, target)
        if qubits > 1:
            circuit.cx(target, (target + 1) % qubits)
    probabilities = Statevector.from_instruction(circuit).probabilities_dict()

    entries = []
    for index, (candidate, score) in enumerate(zip(candidates, scores)):
        # Bit strings are written highest-numbered qubit first, so candidate i
        # owns the basis state spelling i in binary.
        key = format(index % (1 << qubits), f"0{qubits}b")
        # float() first: Python's round is correctly rounded, numpy's is not.
        probability = float(probabilities.get(key, 0.0))
        entries.append({
            "candidate": candidate,
            "classical_score": round(score, 5),
            "quantum_probability": round(probability, 5),
        })
    # sorted() is stable, also with reverse=True: full ties keep input order.
    ranked = sorted(
        entries,
        key=lambda entry: (entry["quantum_probability"], entry["classical_score"]),
        reverse=True,
    )
    output = {}
    output["qiskit_available"] = True
    output["qubits"] = qubits
    output["best_candidate"] = ranked[0]["candidate"] if ranked else None
    output["ranked"] = ranked
    output["note"] = QISKIT_NOTE
    return output


def rank_classical(candidates, scores, error):
    order = sorted(range(len(candidates)), key=lambda index: scores[index], reverse=True)
    ranked = [candidates[index] for index in order]
    output = {}
    output["qiskit_available"] = False
    output["error"] = error
    output["best_candidate"] = ranked[0] if ranked else None
    output["ranked"] = ranked
    output["note"] = FALLBACK_NOTE
    return output


def main():
    data = read_input()
    candidates = candidate_list(data)
    scores = [classical_score(candidate) for candidate in candidates]

    # Only the imports are guarded: a broken Qiskit install of any kind means
    # the classical ranking, while a failure inside the simulation is real.
    try:
        from qiskit import QuantumCircuit
        from qiskit.quantum_info import Statevector
    except Exception as exc:
        output = rank_classical(candidates, scores, str(exc))
    else:
        output = rank_quantum(candidates, scores, QuantumCircuit, Statevector)

    output["objective"] = data.get("objective")
    output["constraints"] = data.get("constraints")
    sys.stdout.write(json.dumps(output, ensure_ascii=True) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
