"""Size of the ranking script's Qiskit circuit per candidate count, as CSV.

Qiskit itself is not needed: the script's own rank_quantum builds its circuit
with the stand-in QuantumCircuit of tests/fakes, which only records gates, and
a counting class takes the place of Statevector, so nothing is simulated.  The
cost of simulating that circuit is what the last columns estimate: every gate
touches every amplitude of the state vector.

    python3 bench/qiskit_circuit.py <source dir> > bench/results/qiskit_circuit.csv
"""

import importlib.util
import os
import sys

SIZES = (10, 100, 1000, 10000, 100000)


def candidates(n):
    # The same grid as the benchmark driver's scan inputs.
    return [
        {
            "fastEma": 5 + i % 16,
            "slowEma": 20 + (i * 7) % 41,
            "rsiLength": 7 + (i * 3) % 15,
            "atrMult": 1.0 + (i % 21) / 10,
        }
        for i in range(n)
    ]


class CountingStatevector:
    """Takes the circuit where the script asks for its simulation."""

    last = None

    @classmethod
    def from_instruction(cls, circuit):
        cls.last = circuit
        return cls()

    def probabilities_dict(self):
        return {}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    sys.path.insert(0, os.path.join(root, "tests", "fakes"))
    from qiskit import QuantumCircuit

    module = importlib.util.spec_from_file_location(
        "qiskit_worker", os.path.join(root, "src", "scan", "qiskit_worker.py"))
    script = importlib.util.module_from_spec(module)
    module.loader.exec_module(script)

    print("candidates,qubits,ry_gates,cx_gates,gates,amplitudes,state_vector_bytes,"
          "amplitude_updates")
    for n in SIZES:
        found = candidates(n)
        scores = [script.classical_score(c) for c in found]
        script.rank_quantum(found, scores, QuantumCircuit, CountingStatevector)
        circuit = CountingStatevector.last
        ry = sum(1 for name, _, _ in circuit.data if name == "ry")
        cx = sum(1 for name, _, _ in circuit.data if name == "cx")
        amplitudes = 1 << circuit.num_qubits
        # complex128 amplitudes; every gate touches all of them.
        print(f"{n},{circuit.num_qubits},{ry},{cx},{ry + cx},{amplitudes},{amplitudes * 16},"
              f"{(ry + cx) * amplitudes}")


if __name__ == "__main__":
    main()
