"""Tests of the candidate ranking script that the worker embeds.

The script is run the way the worker runs it: a child interpreter on the .py
file with the input JSON on standard input.  The classical path runs without
Qiskit; the Qiskit path runs against the stand-in package in tests/fakes.
"""

import importlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "src", "scan", "qiskit_worker.py")
FAKES = os.path.join(ROOT, "tests", "fakes")

QISKIT_NOTE = "Ranking prodotto con circuito Qiskit locale e Statevector simulator."
FALLBACK_NOTE = "Qiskit non disponibile sul client; fallback deterministico usato."
NO_QISKIT = "No module named 'qiskit'"


def child_env(pythonpath=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    # Keep the stand-in package free of __pycache__ directories.
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return env


def run_script(stdin, pythonpath=None):
    if isinstance(stdin, str):
        stdin = stdin.encode("utf-8")
    return subprocess.run(
        [sys.executable, SCRIPT],
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(pythonpath),
        timeout=60,
    )


def run_json(test, stdin, pythonpath=None):
    """Runs the script, requires success and one JSON line, returns the object."""
    result = run_script(stdin, pythonpath)
    test.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
    test.assertTrue(result.stdout.endswith(b"\n"), result.stdout)
    test.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
    return json.loads(result.stdout.decode("ascii"))


def candidates_input(candidates, **extra):
    data = {"candidates": candidates}
    data.update(extra)
    return json.dumps(data, ensure_ascii=False)


# Candidates with their classical scores, worked out by hand (rounded to five
# places).  The defaults alone give 0.45 + 0.35 + 0.2 * 17/24 = 0.941667; the
# noise adds 0.05 * (first 8 hex digits of the SHA-256 of the sorted,
# ASCII-escaped JSON) / 0xFFFFFFFF.  For {} that digest starts 44136fa3, so the
# noise is 0.265922 and the score 0.954963.
SCORED = [
    ({}, 0.95496),
    # slowEma below fastEma: separation 1, not -20.
    ({"fastEma": 30, "slowEma": 10}, 0.84871),
    # fastEma absent means 9: separation 21; rsiLength 28 halves the balance.
    ({"slowEma": 30, "rsiLength": 28}, 0.76094),
    # Separation 45 caps the trend at 1.4.
    ({"fastEma": 5, "slowEma": 50, "rsiLength": 21, "atrMult": 1.5}, 0.81748),
    # Booleans count as 1 and 0.
    ({"fastEma": True, "slowEma": 12, "rsiLength": False, "atrMult": 3}, 0.5271),
    # The noise hashes nested keys sorted and non-ASCII text escaped.
    ({"label": "Crescita \u00e8 \U0001F680", "meta": {"z": 1, "a": [1.5, None, "<&>"]}}, 0.98968),
    # Same content in another key order: same noise, same score.
    ({"a": 1, "b": 2}, 0.98391),
    ({"b": 2, "a": 1}, 0.98391),
    # Digest starts 85025231; the score lies 1e-12 above 0.967645, so
    # dividing by 2**32 instead of 0xFFFFFFFF would round it to 0.96764.
    ({"id": 1324411}, 0.96765),
]
SCORED_CANDIDATES = [candidate for candidate, _ in SCORED]


class ClassicalPathTest(unittest.TestCase):
    """No Qiskit importable: the deterministic fallback."""

    @classmethod
    def setUpClass(cls):
        probe = subprocess.run(
            [sys.executable, "-c", "import qiskit"],
            cwd=os.path.dirname(SCRIPT),
            env=child_env(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if probe.returncode == 0:
            raise unittest.SkipTest("a real qiskit is importable here; the fallback path is unreachable")

    def test_no_candidates(self):
        expected = (
            '{"qiskit_available": false, "error": "No module named \'qiskit\'", '
            '"best_candidate": null, "ranked": [], "note": "' + FALLBACK_NOTE + '", '
            '"objective": null, "constraints": null}\n'
        ).encode("ascii")
        # Missing, null, empty and any other false "candidates" all mean none.
        for stdin in ['', '{}', '{"candidates":null}', '{"candidates":[]}',
                      '{"candidates":false}', '{"candidates":0}', '{"candidates":""}',
                      '{"candidates":{}}']:
            with self.subTest(stdin=stdin):
                result = run_script(stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)

    def test_ranks_by_score_with_ties_in_input_order(self):
        # Best first by the scores in SCORED; the two equal ones keep input order.
        stdin = candidates_input(
            SCORED_CANDIDATES,
            objective="massimizza profitto \u20ac",
            constraints={"maxDrawdown": 0.2, "coins": ["BTC", "ETH"]},
        )
        result = run_script(stdin)
        self.assertEqual(result.returncode, 0, result.stderr)
        best = '{"label": "Crescita \\u00e8 \\ud83d\\ude80", "meta": {"z": 1, "a": [1.5, null, "<&>"]}}'
        expected = (
            '{"qiskit_available": false, "error": "No module named \'qiskit\'", '
            '"best_candidate": ' + best + ', '
            '"ranked": [' + best + ', '
            '{"a": 1, "b": 2}, '
            '{"b": 2, "a": 1}, '
            '{"id": 1324411}, '
            '{}, '
            '{"fastEma": 30, "slowEma": 10}, '
            '{"fastEma": 5, "slowEma": 50, "rsiLength": 21, "atrMult": 1.5}, '
            '{"slowEma": 30, "rsiLength": 28}, '
            '{"fastEma": true, "slowEma": 12, "rsiLength": false, "atrMult": 3}], '
            '"note": "' + FALLBACK_NOTE + '", '
            '"objective": "massimizza profitto \\u20ac", '
            '"constraints": {"maxDrawdown": 0.2, "coins": ["BTC", "ETH"]}}\n'
        ).encode("ascii")
        self.assertEqual(result.stdout, expected)

    def test_failed_import_of_any_kind_selects_fallback(self):
        cases = [
            # An install whose package import blows up with a non-import error.
            ({"qiskit/__init__.py": "raise RuntimeError('broken install')\n"},
             "broken install"),
            # The circuit class imports, the state-vector module is missing.
            ({"qiskit/__init__.py": "class QuantumCircuit:\n    pass\n"},
             "No module named 'qiskit.quantum_info'"),
        ]
        for files, error in cases:
            with self.subTest(error=error), tempfile.TemporaryDirectory() as site:
                for name, text in files.items():
                    path = os.path.join(site, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as handle:
                        handle.write(text)
                output = run_json(self, candidates_input([{}, {"fastEma": 30, "slowEma": 10}]),
                                  pythonpath=site)
                self.assertEqual(list(output), ["qiskit_available", "error", "best_candidate",
                                                "ranked", "note", "objective", "constraints"])
                self.assertIs(output["qiskit_available"], False)
                self.assertEqual(output["error"], error)
                self.assertEqual(output["ranked"], [{}, {"fastEma": 30, "slowEma": 10}])


class FailureTest(unittest.TestCase):
    """Bad input is not handled: a traceback and exit status 1, on either path."""

    CASES = [
        "{",
        "null",
        "[]",
        "5",
        '"x"',
        '{"candidates": {"a": 1}}',
        '{"candidates": 5}',
        '{"candidates": "ab"}',
        '{"candidates": true}',
        '{"candidates": [5]}',
        '{"candidates": [null]}',
        '{"candidates": ["x"]}',
        '{"candidates": [[]]}',
        '{"candidates": [{}, "fastEma"]}',
        '{"candidates": [{"fastEma": null}]}',
        '{"candidates": [{"fastEma": "9"}]}',
        '{"candidates": [{"fastEma": [9]}]}',
        '{"candidates": [{"slowEma": {}}]}',
        '{"candidates": [{"slowEma": "26", "fastEma": "9"}]}',
        '{"candidates": [{"rsiLength": "14"}]}',
        '{"candidates": [{"atrMult": null}]}',
        '{"candidates": [{"atrMult": "2.0"}]}',
    ]

    def test_bad_input_fails_with_traceback(self):
        for label, pythonpath in [("classical", None), ("qiskit", FAKES)]:
            for stdin in self.CASES:
                with self.subTest(path=label, stdin=stdin):
                    result = run_script(stdin, pythonpath)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(b"Traceback (most recent call last):", result.stderr)


class QiskitPathTest(unittest.TestCase):
    """Qiskit importable (the stand-in in tests/fakes)."""

    def run_qiskit(self, candidates):
        return run_json(self, candidates_input(candidates), pythonpath=FAKES)

    def test_no_candidates(self):
        result = run_script("", pythonpath=FAKES)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, (
            '{"qiskit_available": true, "qubits": 1, "best_candidate": null, "ranked": [], '
            '"note": "' + QISKIT_NOTE + '", "objective": null, "constraints": null}\n'
        ).encode("ascii"))

    def test_single_empty_candidate(self):
        # One RY(0.95496 * pi) on one qubit: P(0) = cos^2(0.47748 * pi) = 0.005.
        result = run_script(candidates_input([{}], objective={"target": "sharpe"}, constraints=[1]),
                            pythonpath=FAKES)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, (
            '{"qiskit_available": true, "qubits": 1, "best_candidate": {}, '
            '"ranked": [{"candidate": {}, "classical_score": 0.95496, "quantum_probability": 0.005}], '
            '"note": "' + QISKIT_NOTE + '", "objective": {"target": "sharpe"}, "constraints": [1]}\n'
        ).encode("ascii"))

    def test_qubit_count(self):
        for n, qubits in enumerate([1, 1, 1, 2, 2, 3, 3, 3, 3, 4]):
            with self.subTest(candidates=n):
                output = self.run_qiskit([{}] * n)
                self.assertEqual(output["qubits"], qubits)
                self.assertEqual(len(output["ranked"]), n)

    def test_classical_scores(self):
        output = self.run_qiskit(SCORED_CANDIDATES)
        self.assertEqual(output["qubits"], 4)
        # Entries are reordered; the JSON text (input key order kept) tells them apart.
        got = {json.dumps(entry["candidate"]): entry["classical_score"] for entry in output["ranked"]}
        self.assertEqual(got, {json.dumps(candidate): score for candidate, score in SCORED})

    def test_two_candidates_share_one_qubit(self):
        # Two rotations on qubit 0 and no CX; the probabilities sum to 1.
        output = self.run_qiskit([{}, {"slowEma": 30, "rsiLength": 28}])
        self.assertEqual(output["qubits"], 1)
        self.assertEqual(output["ranked"], [
            {"candidate": {}, "classical_score": 0.95496, "quantum_probability": 0.81373},
            {"candidate": {"slowEma": 30, "rsiLength": 28}, "classical_score": 0.76094,
             "quantum_probability": 0.18627},
        ])
        total = sum(entry["quantum_probability"] for entry in output["ranked"])
        self.assertAlmostEqual(total, 1.0, delta=1e-5)

    def test_three_candidates_use_their_basis_states(self):
        # Two qubits; candidates 0, 1, 2 own "00", "01", "10".  State "11"
        # (0.11565) belongs to nobody.
        first, second, third = {}, {"fastEma": 30, "slowEma": 10}, {"slowEma": 30, "rsiLength": 28}
        output = self.run_qiskit([first, second, third])
        self.assertEqual(output["qubits"], 2)
        self.assertEqual(output["best_candidate"], first)
        self.assertEqual(output["ranked"], [
            {"candidate": first, "classical_score": 0.95496, "quantum_probability": 0.82449},
            {"candidate": second, "classical_score": 0.84871, "quantum_probability": 0.05937},
            {"candidate": third, "classical_score": 0.76094, "quantum_probability": 0.00049},
        ])

    def test_order_by_rounded_probability_then_score_then_input(self):
        # Every score is above 1, so every angle is clamped to pi and the state
        # ends in |11>: the last candidate gets probability 1, the others a
        # rounded 0 (unrounded values of about 1e-32 that must not decide the
        # order).  The middle two differ only in key order: equal scores.
        low = {"fastEma": 1, "slowEma": 100, "rsiLength": 15}       # 1.08139
        tie_a = {"fastEma": 1, "slowEma": 100, "tag": "p", "v": 1}  # 1.12829
        tie_b = {"v": 1, "tag": "p", "slowEma": 100, "fastEma": 1}  # 1.12829
        last = {"fastEma": 1, "slowEma": 100, "rsiLength": 16}      # 1.03304
        result = run_script(candidates_input([low, tie_a, tie_b, last]), pythonpath=FAKES)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, (
            '{"qiskit_available": true, "qubits": 2, '
            '"best_candidate": {"fastEma": 1, "slowEma": 100, "rsiLength": 16}, "ranked": ['
            '{"candidate": {"fastEma": 1, "slowEma": 100, "rsiLength": 16}, '
            '"classical_score": 1.03304, "quantum_probability": 1.0}, '
            '{"candidate": {"fastEma": 1, "slowEma": 100, "tag": "p", "v": 1}, '
            '"classical_score": 1.12829, "quantum_probability": 0.0}, '
            '{"candidate": {"v": 1, "tag": "p", "slowEma": 100, "fastEma": 1}, '
            '"classical_score": 1.12829, "quantum_probability": 0.0}, '
            '{"candidate": {"fastEma": 1, "slowEma": 100, "rsiLength": 15}, '
            '"classical_score": 1.08139, "quantum_probability": 0.0}], '
            '"note": "' + QISKIT_NOTE + '", "objective": null, "constraints": null}\n'
        ).encode("ascii"))


class StandInQiskitTest(unittest.TestCase):
    """The stand-in must agree with hand-computed states, or the tests above prove nothing."""

    @classmethod
    def setUpClass(cls):
        saved = sys.dont_write_bytecode
        sys.path.insert(0, FAKES)
        sys.dont_write_bytecode = True
        try:
            cls.qiskit = importlib.import_module("qiskit")
            cls.quantum_info = importlib.import_module("qiskit.quantum_info")
        finally:
            sys.path.remove(FAKES)
            sys.dont_write_bytecode = saved
        for module in (cls.qiskit, cls.quantum_info):
            if not os.path.abspath(module.__file__).startswith(FAKES):
                raise unittest.SkipTest("another qiskit was imported first")

    def probabilities(self, qubits, gates):
        circuit = self.qiskit.QuantumCircuit(qubits)
        for name, args in gates:
            getattr(circuit, name)(*args)
        return self.quantum_info.Statevector.from_instruction(circuit).probabilities_dict()

    def assertProbabilities(self, got, expected):
        for key in set(got) | set(expected):
            self.assertAlmostEqual(got.get(key, 0.0), expected.get(key, 0.0), places=12, msg=key)

    def test_states(self):
        half = 3.141592653589793 / 2
        cases = [
            # RY(2): P(0) = cos^2(1), P(1) = sin^2(1).
            ("half angle", 1, [("ry", (2.0, 0))], {"0": 0.2919265817264289, "1": 0.7080734182735712}),
            # Qubit 0 is the rightmost bit.
            ("bit order", 3, [("ry", (2 * half, 0))], {"001": 1.0}),
            ("bell", 2, [("ry", (half, 0)), ("cx", (0, 1))], {"00": 0.5, "11": 0.5}),
            # RY(a) (x) RY(a) leaves the Bell state alone; with the sine's sign
            # flipped it would turn it into (|01> + |10>)/sqrt 2.
            ("rotation sign", 2, [("ry", (half, 0)), ("cx", (0, 1)), ("ry", (half, 0)), ("ry", (half, 1))],
             {"00": 0.5, "11": 0.5}),
            # Control and target the other way round: CX(1, 0) on |0+> does nothing.
            ("cx direction", 2, [("ry", (half, 0)), ("cx", (1, 0))], {"00": 0.5, "01": 0.5}),
        ]
        for label, qubits, gates, expected in cases:
            with self.subTest(label):
                self.assertProbabilities(self.probabilities(qubits, gates), expected)

    def test_exact_zeros_are_left_out(self):
        got = self.probabilities(2, [("ry", (3.141592653589793 / 2, 0)), ("cx", (0, 1))])
        self.assertEqual(sorted(got), ["00", "11"])

    def test_rejects_what_qiskit_rejects(self):
        circuit = self.qiskit.QuantumCircuit(1)
        with self.assertRaises(Exception):
            circuit.cx(0, 0)
        with self.assertRaises(Exception):
            circuit.ry(1.0, 1)


if __name__ == "__main__":
    unittest.main()
