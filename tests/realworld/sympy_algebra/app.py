# Symbolic mathematics with SymPy as a student's script uses it: solving,
# calculus, simplification, matrices, series, LaTeX and code output, and a
# function compiled for numpy with lambdify.
import numpy as np
import sympy as sp

x, y, t = sp.symbols('x y t')
print(sp.solve(x ** 2 - 5 * x + 6, x), sp.solve([x + y - 3, x - y - 1], [x, y]))
print(sp.integrate(sp.sin(x) * sp.exp(x), x))
print(sp.integrate(sp.exp(-x ** 2), (x, -sp.oo, sp.oo)), sp.limit(sp.sin(x) / x, x, 0))
print(sp.diff(sp.atan(x ** 2), x), sp.series(sp.cos(x), x, 0, 6))
print(sp.simplify((x ** 2 - 1) / (x - 1)), sp.factor(x ** 3 - x), sp.expand((x + 1) ** 3))
M = sp.Matrix([[1, 2], [3, 4]])
print(M.det(), M.inv(), M.eigenvals())
f = sp.Function('f')
print(sp.dsolve(f(t).diff(t, 2) + f(t), f(t)))
print(sp.latex(sp.Integral(sp.sqrt(x), (x, 0, 1))), sp.pretty(sp.sqrt(x) / 2, use_unicode=False))
print(sp.ccode(sp.sin(x) ** 2 + y), sp.nsimplify(0.333333333333), sp.N(sp.pi, 30))
g = sp.lambdify(x, sp.sin(x) ** 2 + sp.cos(x) ** 2, 'numpy')
print(np.allclose(g(np.linspace(0, 3, 5)), 1.0))
print(sp.parse_expr('2*x + 3*x').subs(x, 4), sp.isprime(2 ** 31 - 1), sp.factorint(360))
