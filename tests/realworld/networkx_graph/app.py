# A route planner and dependency analysis with networkx: weighted shortest
# paths, a topological order, centralities, communities, a minimum
# spanning tree, PageRank (through SciPy) and files written in the
# formats graph tools exchange.
import networkx as nx
from networkx.algorithms import community

roads = nx.Graph()
roads.add_weighted_edges_from([('A', 'B', 4), ('A', 'C', 2), ('B', 'C', 1), ('B', 'D', 5),
                               ('C', 'D', 8), ('C', 'E', 10), ('D', 'E', 2), ('D', 'F', 6),
                               ('E', 'F', 2)])
print(nx.shortest_path(roads, 'A', 'F', weight='weight'),
      nx.shortest_path_length(roads, 'A', 'F', weight='weight'))
print(sorted(nx.minimum_spanning_tree(roads).edges(data='weight')))
print({k: round(v, 3) for k, v in sorted(nx.betweenness_centrality(roads).items())})
print(sorted(sorted(c) for c in community.greedy_modularity_communities(roads)))
deps = nx.DiGraph([('app', 'lib'), ('lib', 'core'), ('app', 'ui'), ('ui', 'core'),
                   ('test', 'app')])
print(list(nx.lexicographical_topological_sort(deps)), nx.is_directed_acyclic_graph(deps))
print({k: round(v, 4) for k, v in sorted(nx.pagerank(deps).items())})
print(sorted(nx.descendants(deps, 'app')), nx.dag_longest_path(deps))
karate = nx.karate_club_graph()
print(karate.number_of_nodes(), karate.number_of_edges(), round(nx.average_clustering(karate), 4))
nx.write_graphml(roads, 'roads.graphml')
nx.write_edgelist(deps, 'deps.edgelist', data=False)
print(sorted(nx.read_graphml('roads.graphml').nodes()), nx.__version__.split('.')[0])
print(nx.to_numpy_array(nx.path_graph(3)).tolist())
